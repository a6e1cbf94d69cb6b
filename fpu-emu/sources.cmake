# The x87 emulator: only in builds that run on processors without a
# coprocessor.
kernel_sources(IF CONFIG_MATH_EMULATION abort.S address.cpp arith.cpp compare.cpp entry.cpp env.cpp
               errors.cpp formats.cpp functions.cpp load_store.cpp log_exp.cpp poly_atan.cpp poly_log.cpp
               poly_trig.cpp registers.cpp round.cpp stack_ops.cpp system.cpp trig.cpp xsig.cpp)
