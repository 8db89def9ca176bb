velto_test(peer peer_reader_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/reader_test.cpp
  LIBS velto_peer velto_scripted_peer velto_test_relay
  TIMEOUT 60)
velto_asio_pch(peer_reader_test)

velto_test(peer peer_viewer_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/viewer_test.cpp
  LIBS velto_peer velto_scripted_peer velto_test_relay
  TIMEOUT 60)
velto_asio_pch(peer_viewer_test)
