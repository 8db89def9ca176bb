velto_test(peer peer_connect_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/connect_test.cpp
  LIBS velto_peer velto_scripted_peer velto_test_relay
  TIMEOUT 60)
velto_asio_pch(peer_connect_test)
