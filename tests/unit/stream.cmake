tarvex_gtest(stream_chunkqueue_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/stream_chunkqueue_test.cpp
  LIBS tarvex_stream)
tarvex_gtest(stream_chunkpool_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/stream_chunkpool_test.cpp
  LIBS tarvex_stream)
tarvex_gtest(stream_flowgate_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/stream_flowgate_test.cpp
  LIBS tarvex_stream)
tarvex_gtest(stream_backpressure_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/stream_backpressure_test.cpp
  LIBS tarvex_stream)
