#!/usr/bin/env bash
# A whole session in shell: bash, printf, head and tr, nothing else.
#
#   bash docs/exemples/session.sh construction/vormel-sdi
#
# It starts `vormel-sdi joue` as a coprocess, reads `pret` to learn the size of a picture,
# sends PART then 50 grey 2vuy pictures (2 seconds at 25 pictures per second), waits until
# the card has given them back, then VIDE and FIN. Every event line received is copied to
# the terminal.
#
# Exit status: 0 when every picture was shown (a picture shown late was shown, not lost);
# 3 when pictures were lost (dropped by the card, `etat`'s `perdues`, or refused, an `erreur`
# "image refusée ..."), said on standard error; 1 when the session failed.
set -euo pipefail
programme="${1:-vormel-sdi}"
images=50
pertes=3

# entete TAG SIZE VALUE: the 16-byte header, numbers little-endian. All in bash builtins
# (printf -v), no process per byte: the shell keeps up.
entete() {
    local etiquette="$1" taille="$2" valeur="$3" i octet format=""
    for i in 0 1 2 3; do printf -v octet '\\%03o' $(( (taille >> (8 * i)) & 255 )); format+="$octet"; done
    for i in 0 1 2 3 4 5 6 7; do printf -v octet '\\%03o' $(( (valeur >> (8 * i)) & 255 )); format+="$octet"; done
    printf "%s$format" "$etiquette"
}

coproc VORMEL { exec "$programme" joue --mode Hp25 --pixel 2vuy --voies 0; }
# bash clears VORMEL and VORMEL_PID as soon as the coprocess ends: keep a copy.
pid_vormel=$VORMEL_PID
exec {vers_vormel}>&"${VORMEL[1]}" {depuis_vormel}<&"${VORMEL[0]}"

# lire_jusqua PATTERN: copies the event lines up to the first one that contains PATTERN,
# counting on the way the pictures the `erreur` lines say were refused.
refusees=0
lire_jusqua() {
    local ligne
    while IFS= read -r ligne <&"$depuis_vormel"; do
        printf '%s\n' "$ligne"
        case "$ligne" in *'"ev":"erreur","quoi":"image refusée'*) refusees=$((refusees + 1)) ;; esac
        case "$ligne" in *"$1"*) REPLY="$ligne"; return 0 ;; esac
    done
    echo "vormel-sdi s'est arrêté avant « $1 »" >&2
    return 1
}

# valeur KEY: the number after "KEY": in the last line read.
valeur() { sed "s/.*\"$1\":\\(-*[0-9]*\\).*/\\1/" <<<"$REPLY"; }

lire_jusqua '"ev":"pret"'
octets=$(valeur octets)

# A grey picture: 0x80 everywhere, that is Y, Cb and Cr in the middle in 2vuy.
gris=$(mktemp)
trap 'rm -f "$gris"' EXIT
head -c "$octets" /dev/zero | tr '\0' '\200' > "$gris"

{
    entete PART 0 0                        # run at picture 0, start as soon as the queue is ready
    for ((n = 0; n < images; n++)); do
        entete 'IMG ' "$octets" "$n"
        cat "$gris"
    done
} >&"$vers_vormel"

# Every picture taken by the card (`envoyees`) or refused, and every one taken given back,
# shown or dropped, before VIDE, which would empty the card's queue.
affichees=0 perdues=0
while lire_jusqua '"ev":"etat"'; do
    envoyees=$(valeur envoyees) affichees=$(valeur affichees) perdues=$(valeur perdues)
    (( envoyees + refusees >= images && affichees + perdues >= envoyees )) && break
done

{ entete VIDE 0 0; entete 'FIN ' 0 0; } >&"$vers_vormel"
exec {vers_vormel}>&-
lire_jusqua '"ev":"fin"'
statut=0
wait "$pid_vormel" || statut=$?
echo "statut $statut ; $affichees images affichées, $perdues perdues et $refusees refusées sur $images"
(( statut == 0 )) || exit 1
if (( perdues + refusees > 0 )); then
    echo "images perdues : $perdues jetées par la carte (leur heure était passée), $refusees refusées" >&2
    exit "$pertes"
fi
