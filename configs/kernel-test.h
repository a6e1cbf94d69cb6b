// Configuration of kernel-test: the reference build plus self-tests; never
// delivered. Only what differs from kernel-smp stands here.
#pragma once
#include "kernel-smp.h"
#undef CONFIG_IMAGE_NAME
#define CONFIG_IMAGE_NAME "kernel-test"
#undef CONFIG_SELFTEST
#define CONFIG_SELFTEST 1
