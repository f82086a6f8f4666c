# WebDAV and Nextcloud, against Apache and nginx with their DAV modules and the Nextcloud search fake.
fm_add_test(webdav_multistatus_test SOURCES webdav_multistatus_test.cpp LIBS fmfs_engine)
fm_add_test(webdav_search_test SOURCES webdav_search_test.cpp LIBS fmfs_engine FIXTURES test_ca)
fm_add_test(webdav_peer_test SOURCES webdav_peer_test.cpp LIBS fmfs_engine FIXTURES apache nginx_dav TIMEOUT 300)
fm_add_test(webdav_startup_test SOURCES webdav_startup_test.cpp ../engine/engine_harness.cpp LIBS fmfs_engine
  FIXTURES apache TIMEOUT 120)
# These sign in with the keyring item of Apache's address and "fmuser", and some of them store a
# wrong secret there for a while or remove it: they never run at once.
foreach(t webdav_peer_test webdav_startup_test)
  if(TEST ${t})
    set_property(TEST ${t} APPEND PROPERTY RESOURCE_LOCK apache_keyring_item)
  endif()
endforeach()
