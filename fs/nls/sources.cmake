kernel_sources(nls_base.cpp)
