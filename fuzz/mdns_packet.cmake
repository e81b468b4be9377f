varbo_fuzz_target(mdns_packet SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mdns_packet.cpp LIBS varbo_mdns)
