velto_test(peer peer_link_gauge_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/link_gauge_test.cpp
  LIBS velto_peer
  TIMEOUT 60)
