// Global IPv4 settings.
#include <vemox/ip.h>

extern "C" {
ipv4_config_t ipv4_config;
}
