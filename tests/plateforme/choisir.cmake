# Appelle le choix de la plate-forme de la construction avec les réglages donnés par -D
# (APPLE_ESSAI, DEMANDEE, SDK) et écrit « plate-forme|dossier ou message » sur une ligne.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/plateforme_choix.cmake)
vormel_choisir_plateforme("${APPLE_ESSAI}" "${DEMANDEE}" "${SDK}" plateforme sdk)
message("${plateforme}|${sdk}")
