# FTP backend and its LIST line reader.
fm_add_test(ftp_list_parser_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ftp_list_parser_test.cpp LIBS fmfs_engine)
fm_add_test(ftp_connection_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ftp_connection_test.cpp LIBS fmfs_engine)
fm_add_test(ftp_peer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ftp_peer_test.cpp LIBS fmfs_engine
  FIXTURES test_ca ftp ftps_implicit ftpes ENV "FERRYMOUNT_TLS_CA_BUNDLE=${CMAKE_BINARY_DIR}/test-ca/ca.pem")
fm_add_test(ftp_startup_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ftp_startup_test.cpp
  ${PROJECT_SOURCE_DIR}/tests/fmfs/engine/engine_harness.cpp LIBS fmfs_engine FIXTURES ftp)
