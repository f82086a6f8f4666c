// The layout of "fmfs_files.db". These texts are part of the stored format: databases written
// by earlier versions were created by them and are read by them, so they stay as they are,
// quirks included (double-quoted strings, the LIKE pattern of the temporary-id marker).
#pragma once

namespace fm::filesdb::schema {

inline constexpr char kCreateFiles[] =
    "pragma encoding=utf8; CREATE TABLE FILES(path TEXT PRIMARY KEY NOT NULL,size INTEGER,mtime "
    "INTEGER,isdir INTEGER,dirty INTEGER,id TEXT NOT NULL, last_poll INTEGER default 0, operation "
    "TEXT, cached_size INTEGER default 0, cache_file TEXT,permissions INTEGER,sync_state INTEGER "
    "default 0,symlink INTEGER default 0,deleted INTEGER default 0, parent_id TEXT NOT NULL, etag "
    "TEXT);";
inline constexpr char kCreateLocal[] =
    "pragma encoding=utf8; CREATE TABLE LOCAL(path TEXT PRIMARY KEY NOT NULL,size INTEGER,mtime "
    "INTEGER,isdir INTEGER,dirty INTEGER,id TEXT NOT NULL, last_poll INTEGER default 0, operation "
    "TEXT, cached_size INTEGER default 0, cache_file TEXT,permissions INTEGER,sync_state INTEGER "
    "default 0,symlink INTEGER default 0,deleted INTEGER default 0, parent_id TEXT NOT NULL, etag "
    "TEXT);";
inline constexpr char kCreateRemote[] =
    "pragma encoding=utf8; CREATE TABLE REMOTE(path TEXT PRIMARY KEY NOT NULL,size INTEGER,mtime "
    "INTEGER,isdir INTEGER,dirty INTEGER,id TEXT NOT NULL, last_poll INTEGER default 0, operation "
    "TEXT, cached_size INTEGER default 0, cache_file TEXT,permissions INTEGER,sync_state INTEGER "
    "default 0,symlink INTEGER default 0,deleted INTEGER default 0, parent_id TEXT NOT NULL, etag "
    "TEXT); ";
inline constexpr char kCreateSettings[] =
    "pragma encoding=utf8; CREATE TABLE SETTINGS(key TEXT PRIMARY KEY NOT NULL,value INTEGER);";
// Uploads in parts begun on the service and not yet finished or dropped: one that the end of
// the process cut off is dropped at the next start, or its parts would stay stored for ever.
inline constexpr char kCreatePartUploads[] =
    "CREATE TABLE PART_UPLOADS(path TEXT NOT NULL,upload_id TEXT NOT NULL,PRIMARY "
    "KEY(path,upload_id));";
// Starts of uploads in parts asked of the service whose id is not on record yet: each is noted
// (with the local time in milliseconds) before the request goes out and leaves the table, for
// PART_UPLOADS, once the service's id is. One that a killed process left is looked for at the
// next start among the unfinished uploads of its key begun since that time.
inline constexpr char kCreatePartUploadStarts[] =
    "CREATE TABLE PART_UPLOAD_STARTS(path TEXT NOT NULL,started INTEGER NOT NULL);";

// Columns that later versions appended to FILES, and two repairs of rows that older versions
// left behind; run at every open, in this order.
inline constexpr char kAddPermissions[] =
    "pragma encoding=utf8; ALTER TABLE FILES ADD COLUMN permissions INTEGER;";
inline constexpr char kAddSyncState[] =
    "pragma encoding=utf8; ALTER TABLE FILES ADD COLUMN sync_state INTEGER default 0;";
inline constexpr char kFixTempIds[] =
    "pragma encoding=utf8; update files set id = \"__fytemp__\" || cache_file where (id = \"\" or "
    "id is null) and operation = \"write\";";
inline constexpr char kAddSymlink[] =
    "pragma encoding=utf8; ALTER TABLE FILES ADD COLUMN symlink INTEGER default 0;";
inline constexpr char kAddDeleted[] =
    "pragma encoding=utf8; ALTER TABLE FILES ADD COLUMN deleted INTEGER default 0;";
inline constexpr char kFixDeleted[] =
    "pragma encoding=utf8; update files set deleted = true where size == -1;";
inline constexpr char kAddParentId[] =
    "pragma encoding=utf8; ALTER TABLE FILES ADD COLUMN parent_id TEXT;";
inline constexpr char kAddEtag[] = "pragma encoding=utf8; ALTER TABLE FILES ADD COLUMN etag TEXT;";

// Change views and indexes. Run as one script: it stops at its first statement on a database
// that already has them.
inline constexpr char kViewsAndIndexes[] =
    "CREATE VIEW local_delete as select * from files where id in (select id from files except "
    "select id from local);"
    "CREATE VIEW local_update as select local.* from files, local where files.id = local.id and "
    "(files.mtime != local.mtime or files.size != local.size);"
    "CREATE VIEW local_rename as select local.*, files.path as src_path, files.parent_id as "
    "src_parent_id from files, local where files.id = local.id and files.path != local.path;"
    "CREATE VIEW files_uncommitted as select local.* from local, remote where local.id = "
    "remote.id and local.size = remote.size and local.id not in (select id from files);"
    "CREATE VIEW files_uncommitted_delete as select * from local_delete INTERSECT select * from "
    "remote_delete;"
    "CREATE VIEW files_uncommitted_rename as select local.*  from local, remote where local.id = "
    "remote.id and local.path = remote.path and local.id in (select id from files where files.id "
    "= local.id and files.path != local.path);"
    "CREATE VIEW remote_add as select * from remote where remote.path in (select remote.path from "
    "remote except select files.path from files);"
    "CREATE VIEW remote_delete as select * from files where path in (select path from files "
    "except select path from remote) order by path desc;"
    "CREATE VIEW remote_rename as select remote.*, files.path as src_path, files.parent_id as "
    "src_parent_id from files, remote where files.id = remote.id and files.path != remote.path "
    "and (files.mtime != remote.mtime and files.isdir == 0 ) order by remote.path;"
    "CREATE VIEW remote_update as select remote.* from files, remote where files.id = remote.id "
    "and (files.mtime != remote.mtime or files.size != remote.size);"
    "CREATE VIEW remote_write as select * from remote_add union select * from remote_update;"
    "CREATE INDEX \"FILES_index_id\" ON \"FILES\" (\"id\");"
    "CREATE INDEX \"FILES_index_parent_id\" ON \"FILES\" (\"parent_id\");"
    "CREATE INDEX \"LOCAL_index_id\" ON \"LOCAL\" (\"id\");"
    "CREATE INDEX \"LOCAL_index_parent_id\" ON \"LOCAL\" (\"parent_id\");"
    "CREATE INDEX \"REMOTE_index_id\" ON \"REMOTE\" (\"id\");"
    "CREATE INDEX \"REMOTE_index_parent_id\" ON \"REMOTE\" (\"parent_id\");"
    "CREATE VIEW local_add as select * from local where parent_id not like \"%__fytemp%\" and id "
    "like \"%__fytemp%\";"
    "CREATE VIEW local_write as select * from local_add union select * from local_update;"
    "CREATE VIEW local_update2 as select local.* from files, local where files.id = local.id and "
    "(files.mtime != local.mtime or files.size != local.size) and local.parent_id in (select "
    "local.id from files, local where local.isdir = 1 and files.id = local.id and "
    "(files.operation != local.operation));"
    "CREATE VIEW local_write2 as select * from local_add union select * from local_update2;";

}  // namespace fm::filesdb::schema
