kernel_sources(fbmem.cpp)
kernel_sources(vgacon.cpp dummycon.cpp)
kernel_sources(fbcmap.cpp fbcon-cfb8.cpp fbcon-cfb16.cpp fbcon-cfb24.cpp fbcon-cfb32.cpp)
kernel_sources(fbsetup.cpp fb_standins.cpp vesafb.cpp vesafb_pmi.cpp fonts.cpp fbcon_geometry.cpp fbcon_redraw.cpp)
