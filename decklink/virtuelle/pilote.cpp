// À remplir.
#include "pilote.h"

extern "C" __attribute__((visibility("default"))) IDeckLinkIterator* vormelCreerIterateur(void) { return nullptr; }
extern "C" __attribute__((visibility("default"))) IDeckLinkAPIInformation* vormelCreerInformation(void) { return nullptr; }
