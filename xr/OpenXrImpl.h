#pragma once
// OpenXR with the OpenGL Xlib binding, for the VR service and the test runtime. The binding names
// X11 and GLX types; they are declared here exactly as Xlib and GLX declare them, opaque, so that
// no X11 header is needed (platform/ fills them in).
typedef struct _XDisplay Display;
typedef struct __GLXFBConfigRec* GLXFBConfig;
typedef unsigned long XID;
typedef XID GLXDrawable;
typedef struct __GLXcontextRec* GLXContext;
#define XR_USE_PLATFORM_XLIB
#define XR_USE_GRAPHICS_API_OPENGL
#include <openxr/openxr.h>
#include <openxr/openxr_platform.h>
