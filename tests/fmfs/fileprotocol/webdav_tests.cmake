# WebDAV and Nextcloud, against Apache and nginx with their DAV modules and the Nextcloud search fake.
fm_add_test(webdav_multistatus_test SOURCES webdav_multistatus_test.cpp LIBS fmfs_engine)
fm_add_test(webdav_search_test SOURCES webdav_search_test.cpp LIBS fmfs_engine FIXTURES test_ca)
fm_add_test(webdav_peer_test SOURCES webdav_peer_test.cpp LIBS fmfs_engine FIXTURES apache nginx_dav TIMEOUT 300)
fm_add_test(webdav_startup_test SOURCES webdav_startup_test.cpp ../engine/engine_harness.cpp LIBS fmfs_engine
  FIXTURES apache TIMEOUT 120)
