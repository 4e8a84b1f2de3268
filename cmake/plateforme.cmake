# La plate-forme du pilote, choisie à la configuration, en un seul endroit.
#
#   virtuelle     les déclarations du projet (decklink/include), sa source de répartition
#                 (decklink/dispatch.cpp) et la carte virtuelle, chargée à l'exécution.
#                 Par défaut hors macOS quand aucun SDK n'est donné.
#   constructeur  -DVORMEL_SDK_DECKLINK=<dossier> : le dossier d'en-têtes du SDK DeckLink du
#                 constructeur pour ce système, celui qui contient DeckLinkAPI.h et
#                 DeckLinkAPIDispatch.cpp. Le programme est compilé contre ses en-têtes et sa
#                 source de répartition, et contre rien de decklink/.
#
# Ce fichier donne aux cibles qui en ont besoin :
#   decklink_api       (INTERFACE) le chemin des en-têtes de la plate-forme ;
#   decklink_dispatch  (STATIC) la source de répartition ; la lier suffit pour qu'un
#                      exécutable trouve le pilote (sur la carte virtuelle, elle la fait aussi
#                      construire avant lui) ;
#   VORMEL_VIRTUELLE   vrai sur la plate-forme virtuelle (la carte, les tests, les bancs et le
#                      fuzzing n'existent que là).

set(VORMEL_SDK_DECKLINK "" CACHE PATH
    "Dossier d'en-têtes du SDK DeckLink du constructeur (DeckLinkAPI.h, DeckLinkAPIDispatch.cpp)")
set(VORMEL_PLATEFORME "" CACHE STRING
    "virtuelle ou constructeur ; vide : constructeur si VORMEL_SDK_DECKLINK est donné, sinon virtuelle (hors macOS)")
set_property(CACHE VORMEL_PLATEFORME PROPERTY STRINGS "" virtuelle constructeur)

include(${CMAKE_CURRENT_LIST_DIR}/plateforme_choix.cmake)
vormel_choisir_plateforme("${APPLE}" "${VORMEL_PLATEFORME}" "${VORMEL_SDK_DECKLINK}" vormel_plateforme vormel_sdk)
if(vormel_plateforme STREQUAL "erreur")
  message(FATAL_ERROR "${vormel_sdk}")
endif()

add_library(decklink_api INTERFACE)
add_library(decklink_dispatch STATIC)

if(vormel_plateforme STREQUAL "virtuelle")
  set(VORMEL_VIRTUELLE ON)
  message(STATUS "vormel-sdi : plate-forme virtuelle (déclarations du projet, carte virtuelle)")
  target_include_directories(decklink_api INTERFACE ${CMAKE_SOURCE_DIR}/decklink/include)
  if(NOT APPLE)
    target_include_directories(decklink_api INTERFACE ${CMAKE_SOURCE_DIR}/decklink/include/autre)
  endif()
  target_sources(decklink_dispatch PRIVATE ${CMAKE_SOURCE_DIR}/decklink/dispatch.cpp)
  # Chemin de l'exécutable installé vers le dossier du pilote installé.
  set(VORMEL_DOSSIER_PILOTE ${CMAKE_INSTALL_LIBDIR}/vormel-sdi)
  file(RELATIVE_PATH VORMEL_PILOTE_RELATIF ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}
       ${CMAKE_INSTALL_PREFIX}/${VORMEL_DOSSIER_PILOTE})
  target_compile_definitions(decklink_dispatch PRIVATE VORMEL_PILOTE_RELATIF="${VORMEL_PILOTE_RELATIF}"
                             VORMEL_NOM_PILOTE="$<TARGET_FILE_NAME:vormel-carte-virtuelle>")
  target_link_libraries(decklink_dispatch PUBLIC decklink_api ${CMAKE_DL_LIBS})
  if(APPLE)
    target_link_libraries(decklink_dispatch PUBLIC "-framework CoreFoundation")
  endif()
  # Tout exécutable qui lie la répartition trouve la carte construite à côté de lui.
  add_dependencies(decklink_dispatch vormel-carte-virtuelle)
else()
  set(VORMEL_VIRTUELLE OFF)
  message(STATUS "vormel-sdi : plate-forme constructeur (SDK DeckLink de ${vormel_sdk})")
  # SYSTEM : les avertissements des en-têtes du constructeur ne sont pas ceux du programme.
  target_include_directories(decklink_api SYSTEM INTERFACE ${vormel_sdk})
  target_sources(decklink_dispatch PRIVATE ${vormel_sdk}/DeckLinkAPIDispatch.cpp)
  target_compile_options(decklink_dispatch PRIVATE -w)
  target_link_libraries(decklink_dispatch PUBLIC decklink_api)
  if(APPLE)
    # La source de répartition ouvre le cadriciel installé par les fonctions de paquet.
    target_link_libraries(decklink_dispatch PUBLIC "-framework CoreFoundation")
  else()
    # La source de répartition ouvre elle-même la bibliothèque du pilote installé.
    target_link_libraries(decklink_dispatch PUBLIC ${CMAKE_DL_LIBS} Threads::Threads)
  endif()
  if(VORMEL_TESTS OR VORMEL_BANCS OR VORMEL_FUZZ)
    message(STATUS "vormel-sdi : tests, bancs et fuzzing ne se construisent que sur la plate-forme virtuelle")
  endif()
endif()
