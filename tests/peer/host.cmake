velto_test(peer peer_host_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_test.cpp
  LIBS velto_peer velto_peer_fakes velto_tcp_tap
  TIMEOUT 60)
velto_asio_pch(peer_host_test)
