velto_test(peer peer_service_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/service_test.cpp
  LIBS velto_peer velto_peer_fakes velto_scripted_peer velto_test_relay velto_tcp_tap
  TIMEOUT 120)
velto_asio_pch(peer_service_test)

velto_test(peer peer_end_to_end_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/end_to_end_test.cpp
  LIBS velto_peer velto_peer_fakes velto_scripted_peer velto_test_relay
  TIMEOUT 120)
velto_asio_pch(peer_end_to_end_test)
