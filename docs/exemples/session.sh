#!/usr/bin/env bash
# Une séance complète en shell : bash, printf, head et tr, rien d'autre.
#
#   bash docs/exemples/session.sh construction/vormel-sdi
#
# Elle lance `vormel-sdi joue` comme coprocessus, lit `pret` pour connaître la taille d'une
# image, envoie PART puis 50 images 2vuy grises (2 secondes à 25 images par seconde),
# attend que la carte les ait montrées, puis VIDE et FIN. Chaque ligne d'événement reçue
# est recopiée sur le terminal.
set -euo pipefail
programme="${1:-vormel-sdi}"
images=50

# entete ÉTIQUETTE TAILLE VALEUR : l'en-tête de 16 octets, nombres en petit-boutiste. Tout en
# commandes internes de bash (printf -v), sans processus par octet : le shell tient le rythme.
entete() {
    local etiquette="$1" taille="$2" valeur="$3" i octet format=""
    for i in 0 1 2 3; do printf -v octet '\\%03o' $(( (taille >> (8 * i)) & 255 )); format+="$octet"; done
    for i in 0 1 2 3 4 5 6 7; do printf -v octet '\\%03o' $(( (valeur >> (8 * i)) & 255 )); format+="$octet"; done
    printf "%s$format" "$etiquette"
}

coproc VORMEL { exec "$programme" joue --mode Hp25 --pixel 2vuy --voies 0; }
# bash efface VORMEL et VORMEL_PID dès que le coprocessus finit : on en garde une copie.
pid_vormel=$VORMEL_PID
exec {vers_vormel}>&"${VORMEL[1]}" {depuis_vormel}<&"${VORMEL[0]}"

# lire_jusqua MOTIF : recopie les lignes d'événement jusqu'à la première qui contient MOTIF.
lire_jusqua() {
    local ligne
    while IFS= read -r ligne <&"$depuis_vormel"; do
        printf '%s\n' "$ligne"
        case "$ligne" in *"$1"*) REPLY="$ligne"; return 0 ;; esac
    done
    echo "vormel-sdi s'est arrêté avant « $1 »" >&2
    return 1
}

lire_jusqua '"ev":"pret"'
octets=$(sed 's/.*"octets":\([0-9]*\).*/\1/' <<<"$REPLY")

# Une image grise : 0x80 partout, c'est-à-dire Y, Cb et Cr au milieu en 2vuy.
gris=$(mktemp)
trap 'rm -f "$gris"' EXIT
head -c "$octets" /dev/zero | tr '\0' '\200' > "$gris"

{
    entete PART 0 0                        # séance à l'image 0, départ dès la file prête
    for ((n = 0; n < images; n++)); do
        entete 'IMG ' "$octets" "$n"
        cat "$gris"
    done
} >&"$vers_vormel"

# Chaque image rendue (montrée ou perdue) avant VIDE, qui viderait la file de la carte.
affichees=0 perdues=0
while lire_jusqua '"ev":"etat"'; do
    affichees=$(sed 's/.*"affichees":\([0-9]*\).*/\1/' <<<"$REPLY")
    perdues=$(sed 's/.*"perdues":\([0-9]*\).*/\1/' <<<"$REPLY")
    (( affichees + perdues >= images )) && break
done

{ entete VIDE 0 0; entete 'FIN ' 0 0; } >&"$vers_vormel"
exec {vers_vormel}>&-
lire_jusqua '"ev":"fin"'
statut=0
wait "$pid_vormel" || statut=$?
echo "statut $statut ; $affichees images affichées et $perdues perdues sur $images"
exit "$statut"
