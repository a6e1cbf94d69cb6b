kernel_sources(floppy.cpp floppy-formats.cpp floppy-fifo.cpp floppy-fdc.cpp floppy-rw.cpp floppy-queue.cpp
               floppy-file.cpp)
kernel_sources(genhd.cpp)
kernel_sources(ide-core.cpp ide-iops.cpp ide-probe.cpp ide-registry.cpp ide-disk.cpp ide-settings.cpp ide-options.cpp)
kernel_sources(inflate.cpp)
kernel_sources(ll_rw_blk.cpp)
kernel_sources(md.cpp)
kernel_sources(rd.cpp rd_load.cpp)
kernel_sources(partitions/msdos.cpp partitions/sun.cpp partitions/mac.cpp)
