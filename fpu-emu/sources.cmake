# The x87 emulator: only in builds that run on processors without a
# coprocessor.
kernel_sources(IF CONFIG_MATH_EMULATION abort.S address.cpp arith.cpp compare.cpp entry.cpp env.cpp
               errors.cpp formats.cpp functions.cpp load_store.cpp pending.cpp registers.cpp
               round.cpp stack_ops.cpp system.cpp)
