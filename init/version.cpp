// The version banner, composed at build time from the commit being built.
#include <vemox/init.h>
#include <vemox_version.h>

#if CONFIG_SMP
#define SMP_MARK " SMP"
#else
#define SMP_MARK ""
#endif

extern "C" const char vemox_banner[] =
    "Vemox version " VEMOX_RELEASE " (" CONFIG_IMAGE_NAME ", commit " VEMOX_COMMIT
    ") (g++ " __VERSION__ ") #" VEMOX_STRINGIFY(VEMOX_BUILD_NUMBER) SMP_MARK " " VEMOX_BUILD_DATE "\n";
