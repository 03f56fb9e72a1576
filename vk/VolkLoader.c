// volk's loader, compiled against the same Vulkan headers as the rest of the program (the
// prefix's prebuilt library was built against newer ones).
#include <volk.c>
