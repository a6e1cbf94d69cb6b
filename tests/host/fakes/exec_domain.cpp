// The first task's execution domain, for tests that link the first task
// without the domain registry. Alone in its file, so that only tests that
// lack the real one pull it in.
#include "kernel_fakes.h"
#include <vemox/personality.h>

exec_domain default_exec_domain;
