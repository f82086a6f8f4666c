# SFTP backend against OpenSSH's sshd (tests/peers/sshd.peer). The tests share the peer and one
# of them drops its sessions, so they never run at the same time.
set(FM_SFTP_PEER ${CMAKE_CURRENT_LIST_DIR}/sftp_peer.cpp)
fm_add_test(sftp_auth_test SOURCES sftp_auth_test.cpp ${FM_SFTP_PEER} LIBS fmfs_engine
  FIXTURES sshd TIMEOUT 120)
fm_add_test(sftp_files_test SOURCES sftp_files_test.cpp ${FM_SFTP_PEER} LIBS fmfs_engine
  FIXTURES sshd TIMEOUT 180)
fm_add_test(sftp_parallel_test SOURCES sftp_parallel_test.cpp ${FM_SFTP_PEER} LIBS fmfs_engine
  FIXTURES sshd TIMEOUT 120 TSAN)
fm_add_test(sftp_engine_test SOURCES sftp_engine_test.cpp ${FM_SFTP_PEER}
  ${PROJECT_SOURCE_DIR}/tests/fmfs/engine/engine_harness.cpp LIBS fmfs_engine FIXTURES sshd TIMEOUT 120)
foreach(t sftp_auth_test sftp_files_test sftp_parallel_test sftp_engine_test)
  if(TEST ${t})
    set_tests_properties(${t} PROPERTIES RESOURCE_LOCK sshd_sessions)
  endif()
endforeach()
