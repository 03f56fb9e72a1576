// miniaudio's implementation, alone in its translation unit: it is large and slow to compile, and
// every other file of the sound service sees only its declarations.
#define MINIAUDIO_IMPLEMENTATION
#include <miniaudio.h>
