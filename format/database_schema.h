#pragma once

#include <cstdint>

// The package database as fwpack writes it and treemend reads it
// (docs/database.md): its tables and columns, the schema, and every
// statement either side runs on it. Column order in a SELECT is the order
// the reader takes the columns by index.
namespace norv::format {

inline constexpr char kDirsTable[] = "dirs";
inline constexpr char kFilesTable[] = "files";
inline constexpr char kLinksTable[] = "links";
// In the order the validator's passes take them.
inline constexpr const char* kTables[] = {kDirsTable, kFilesTable, kLinksTable};

inline constexpr char kPathColumn[] = "path";      // every table, UNIQUE
inline constexpr char kPermColumn[] = "perm";      // dirs, files: permission bits
inline constexpr char kSha1Column[] = "sha1sum";   // files: SHA-1, 40 lowercase hex digits
inline constexpr char kSizeColumn[] = "size";      // files: bytes of the decoded content
inline constexpr char kContentColumn[] = "file";   // files: the xz-compressed content
inline constexpr char kTargetColumn[] = "target";  // links: the link's text

// The mark of a database this project's builder wrote, in the SQLite
// header: application_id says whose format it is, user_version which
// version of it. Only a database with this application_id is read for the
// records below (owners, modes, attributes, hard links, a delta's base);
// any other database is read for the columns above alone. A marked database
// of a version this validator does not know is refused.
inline constexpr int32_t kApplicationId = 0x4E525644;  // "NRVD"
inline constexpr int32_t kFormatVersion = 1;
// The newest version this validator reads. A database is marked with the
// oldest version that reads it: 1 unless it uses a record of version 2
// (docs/database.md, "Format versions"), so that a validator of version 1
// still takes every package that needs nothing newer.
inline constexpr int32_t kNewestFormatVersion = 2;
// Sets both; the numbers are kApplicationId and kFormatVersion in decimal
// (the contract test holds them together).
inline constexpr char kMarkDatabase[] = "PRAGMA application_id = 1314018884; PRAGMA user_version = 1;";
// Raises a marked database to version 2, once a record that needs it is written.
inline constexpr char kMarkFormatVersion2[] = "PRAGMA user_version = 2;";
inline constexpr char kReadApplicationId[] = "PRAGMA application_id;";
inline constexpr char kReadUserVersion[] = "PRAGMA user_version;";

// What a real root file system needs beyond the columns above, read only in
// a marked database. The passes above never name them, so a validator that
// knows only those columns ignores them. A NULL value, or a column or table
// that is absent, means "not recorded": nothing is checked for it.
inline constexpr char kUidColumn[] = "uid";    // dirs, files, links: owner
inline constexpr char kGidColumn[] = "gid";    // dirs, files, links: group
inline constexpr char kModeColumn[] = "mode";  // dirs, files: the twelve bits (07777), perm is mode & 0777

// Extended attributes of dirs and files rows, one row per attribute: the
// names IsCarriedAttribute (carried_metadata.h) accepts. When the
// table exists, it lists every attribute of those namespaces that an entry
// must have; an entry without rows has none.
inline constexpr char kXattrsTable[] = "xattrs";
inline constexpr char kXattrNameColumn[] = "name";
inline constexpr char kXattrValueColumn[] = "value";

// Hard links: path (a files row) shares its inode with file (another files
// row, the first path of the group in walk order). Both rows carry the full
// content, so a validator that ignores this table writes separate copies.
inline constexpr char kHardLinksTable[] = "hardlinks";
inline constexpr char kHardLinkFileColumn[] = "file";

// A delta package's database: one row naming the SHA-256 (64 lowercase hex
// digits) of the database it was built against. Files whose path, SHA-1 and
// size are the same there carry an empty (zero-length) content blob.
inline constexpr char kDeltaBaseTable[] = "delta_base";
inline constexpr char kDeltaBaseSha256Column[] = "sha256";

// Changed files stored as binary deltas (binary_delta.h) against the file
// the device holds at the same path: one row per such files row, naming the
// SHA-1 the old file must have and the method of the blob. The files row
// keeps the new content's SHA-1 and size. Read only in a marked database of
// version 2 (a validator of version 1 would decode the blob as xz and fail).
inline constexpr char kContentDeltasTable[] = "content_deltas";
inline constexpr char kBaseSha1Column[] = "base_sha1";
inline constexpr char kMethodColumn[] = "method";

// The package's own facts, one row each, in a marked database: the state
// digest (state_digest.h) of the root file system it produces, for a delta
// that of the state it must start from, and the product it is built for.
// No state digest covers this table, so the digest stored here is the
// digest of the database that holds it. A validator that does not know the
// table ignores it, which is why the format version stays 1.
inline constexpr char kFactsTable[] = "package_facts";
inline constexpr char kFactValueColumn[] = "value";
inline constexpr char kFactProducedState[] = "produced_state";
inline constexpr char kFactNeededState[] = "needed_state";
inline constexpr char kFactCompatible[] = "compatible";

// A delta's paths that its base had and the new tree lacks (any table):
// the validator removes them after the repair, a folder only when empty.
// A record of format version 2: a validator of version 1 would leave them.
inline constexpr char kRemovedTable[] = "removed";
inline constexpr char kRemovedSchema[] = "CREATE TABLE removed (path TEXT UNIQUE NOT NULL);";
inline constexpr char kScanRemoved[] = "SELECT path FROM removed;";
// Whether a removed path is also a row that stays (a database naming both
// cannot be carried out).
inline constexpr char kRemovedAndPresent[] =
    "SELECT path FROM removed WHERE path IN (SELECT path FROM dirs UNION ALL SELECT path FROM files"
    " UNION ALL SELECT path FROM links) LIMIT 1;";

// A thin delta (format version 2) holds only the rows that differ from its
// base, every row of an entry that differs in any of them (dirs, files or
// links, its xattrs and hardlinks rows), and the removed paths; needed_state
// and produced_state name the states before and after. A device merges it
// with the state it keeps of its last run (kInstalledStateFile).
inline constexpr char kFactThin[] = "thin";
inline constexpr char kThinValue[] = "changed-rows";

// What a device keeps after a successful run: the rows of the database it
// carried out, without content (every file blob empty), so that a thin
// delta can be merged with them. Only root reads or writes it.
inline constexpr char kInstalledStateFile[] = "/var/lib/fwpilot/installed.db";

// Content stored once for many rows (format version 2). A files row listed
// in shared_content or grouped_files carries an empty content blob; its
// content is found through these tables instead, so a validator of
// version 1 would take it for missing.
// shared_content: path's content is that of files row file, which holds
// content of its own (a blob, or a place in a group), never a further
// reference.
inline constexpr char kSharedContentTable[] = "shared_content";
inline constexpr char kSharedFileColumn[] = "file";
// content_groups: the content of many small files back to back, compressed
// as one .xz stream (id is the rowid). grouped_files: path's content is the
// `size` bytes of group grp's decoded content starting at byte offset.
inline constexpr char kContentGroupsTable[] = "content_groups";
inline constexpr char kGroupContentColumn[] = "content";
inline constexpr char kGroupedFilesTable[] = "grouped_files";
inline constexpr const char* kStoredContentTables[] = {kSharedContentTable, kContentGroupsTable, kGroupedFilesTable};

// The schema fwpack writes. NOT NULL everywhere: the validator reads a NULL
// as empty text, which would make an entry that can never be repaired.
inline constexpr char kSchema[] =
    "CREATE TABLE dirs (path TEXT UNIQUE NOT NULL, perm INTEGER NOT NULL);"
    "CREATE TABLE files (path TEXT UNIQUE NOT NULL, perm INTEGER NOT NULL, sha1sum TEXT NOT NULL,"
    " size INTEGER NOT NULL, file BLOB NOT NULL);"
    "CREATE TABLE links (path TEXT UNIQUE NOT NULL, target TEXT NOT NULL);";

// The recorded metadata, written after kSchema by a builder that records
// it (NULL where a value is not known).
inline constexpr char kMetadataSchema[] =
    "ALTER TABLE dirs ADD COLUMN uid INTEGER;"
    "ALTER TABLE dirs ADD COLUMN gid INTEGER;"
    "ALTER TABLE dirs ADD COLUMN mode INTEGER;"
    "ALTER TABLE files ADD COLUMN uid INTEGER;"
    "ALTER TABLE files ADD COLUMN gid INTEGER;"
    "ALTER TABLE files ADD COLUMN mode INTEGER;"
    "ALTER TABLE links ADD COLUMN uid INTEGER;"
    "ALTER TABLE links ADD COLUMN gid INTEGER;"
    "CREATE TABLE xattrs (path TEXT NOT NULL, name TEXT NOT NULL, value BLOB NOT NULL, UNIQUE (path, name));"
    "CREATE TABLE hardlinks (path TEXT UNIQUE NOT NULL, file TEXT NOT NULL);";

// The schema fwpack writes: the tables above with the recorded columns,
// the same columns as kSchema followed by kMetadataSchema, but in the
// files table the content last. SQLite keeps a row's columns in order and a
// blob that does not fit its page continues on overflow pages, so a column
// after the content can only be read by walking every one of them: with
// uid, gid and mode after it, the validator's scan of the rows read the
// whole database. Readers name the columns they take, so the order is free.
inline constexpr char kRecordedSchema[] =
    "CREATE TABLE dirs (path TEXT UNIQUE NOT NULL, perm INTEGER NOT NULL, uid INTEGER, gid INTEGER, mode INTEGER);"
    "CREATE TABLE files (path TEXT UNIQUE NOT NULL, perm INTEGER NOT NULL, sha1sum TEXT NOT NULL,"
    " size INTEGER NOT NULL, uid INTEGER, gid INTEGER, mode INTEGER, file BLOB NOT NULL);"
    "CREATE TABLE links (path TEXT UNIQUE NOT NULL, target TEXT NOT NULL, uid INTEGER, gid INTEGER);"
    "CREATE TABLE xattrs (path TEXT NOT NULL, name TEXT NOT NULL, value BLOB NOT NULL, UNIQUE (path, name));"
    "CREATE TABLE hardlinks (path TEXT UNIQUE NOT NULL, file TEXT NOT NULL);";

inline constexpr char kStoredContentSchema[] =
    "CREATE TABLE shared_content (path TEXT UNIQUE NOT NULL, file TEXT NOT NULL);"
    "CREATE TABLE content_groups (id INTEGER PRIMARY KEY, content BLOB NOT NULL);"
    "CREATE TABLE grouped_files (path TEXT UNIQUE NOT NULL, grp INTEGER NOT NULL, offset INTEGER NOT NULL);";

inline constexpr char kDeltaSchema[] = "CREATE TABLE delta_base (sha256 TEXT NOT NULL);";

inline constexpr char kContentDeltasSchema[] =
    "CREATE TABLE content_deltas (path TEXT UNIQUE NOT NULL, base_sha1 TEXT NOT NULL, method TEXT NOT NULL);";

inline constexpr char kFactsSchema[] =
    "CREATE TABLE package_facts (name TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL);";

// The rows fwpack adds.
inline constexpr char kInsertDirectory[] = "INSERT INTO dirs (path, perm) VALUES (?1, ?2)";
inline constexpr char kInsertFile[] = "INSERT INTO files (path, perm, sha1sum, size, file) VALUES (?1, ?2, ?3, ?4, ?5)";
inline constexpr char kInsertLink[] = "INSERT INTO links (path, target) VALUES (?1, ?2)";
// The same rows with the recorded metadata (kMetadataSchema), and the rows
// of its tables.
inline constexpr char kInsertDirectoryWithMetadata[] =
    "INSERT INTO dirs (path, perm, uid, gid, mode) VALUES (?1, ?2, ?3, ?4, ?5)";
inline constexpr char kInsertFileWithMetadata[] =
    "INSERT INTO files (path, perm, sha1sum, size, file, uid, gid, mode) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
inline constexpr char kInsertLinkWithOwner[] = "INSERT INTO links (path, target, uid, gid) VALUES (?1, ?2, ?3, ?4)";
inline constexpr char kInsertXattr[] = "INSERT INTO xattrs (path, name, value) VALUES (?1, ?2, ?3)";
inline constexpr char kInsertHardLink[] = "INSERT INTO hardlinks (path, file) VALUES (?1, ?2)";
// A further path ?1 of the inode stored as files row ?2: the row's values
// and attributes again, the content as zeros of its length, copied in after
// (the rowid of ?2 names the blob to copy from).
inline constexpr char kCopyFileRow[] =
    "INSERT INTO files (path, perm, sha1sum, size, file, uid, gid, mode)"
    " SELECT ?1, perm, sha1sum, size, zeroblob(length(file)), uid, gid, mode FROM files WHERE path = ?2";
inline constexpr char kCopyXattrRows[] =
    "INSERT INTO xattrs (path, name, value) SELECT ?1, name, value FROM xattrs WHERE path = ?2 ORDER BY name";
inline constexpr char kFileRowid[] = "SELECT rowid FROM files WHERE path = ?1;";
inline constexpr char kInsertSharedContent[] = "INSERT INTO shared_content (path, file) VALUES (?1, ?2)";
inline constexpr char kInsertContentGroup[] = "INSERT INTO content_groups (content) VALUES (?1)";
inline constexpr char kInsertGroupedFile[] = "INSERT INTO grouped_files (path, grp, offset) VALUES (?1, ?2, ?3)";
// A further hard-link path ?1 of files row ?2 shares what ?2 refers to.
inline constexpr char kCopySharedContent[] =
    "INSERT INTO shared_content (path, file) SELECT ?1, file FROM shared_content WHERE path = ?2";
inline constexpr char kInsertDeltaBase[] = "INSERT INTO delta_base (sha256) VALUES (?1)";
inline constexpr char kInsertContentDelta[] =
    "INSERT INTO content_deltas (path, base_sha1, method) VALUES (?1, ?2, ?3)";
inline constexpr char kInsertFact[] = "INSERT INTO package_facts (name, value) VALUES (?1, ?2)";
// One fact, ?1, of a marked database that has the table.
inline constexpr char kReadFact[] = "SELECT value FROM package_facts WHERE name = ?1;";

// The validation scans: every row, or (the ...Under forms) the rows whose
// path is LIKE ?1.
inline constexpr char kScanDirectories[] = "SELECT path, perm FROM dirs;";
inline constexpr char kScanFiles[] = "SELECT path, perm, sha1sum, size FROM files;";
inline constexpr char kScanFilesUnder[] = "SELECT path, perm, sha1sum, size FROM files WHERE path LIKE ?1;";
inline constexpr char kScanLinks[] = "SELECT path, target FROM links;";
inline constexpr char kScanLinksUnder[] = "SELECT path, target FROM links WHERE path LIKE ?1;";

// The repair's lookups of one row by its path, ?1.
inline constexpr char kDirectoryPerm[] = "SELECT perm FROM dirs WHERE path = ?1;";
// The content is opened by the rowid and read in pieces; selecting the
// value itself would make SQLite load it whole. A table without rowids is
// read with the value (...Whole).
inline constexpr char kFileToWrite[] = "SELECT perm, sha1sum, rowid, size FROM files WHERE path = ?1;";
inline constexpr char kFileToWriteWhole[] = "SELECT perm, sha1sum, file, size FROM files WHERE path = ?1;";
inline constexpr char kFilePerm[] = "SELECT perm FROM files WHERE path = ?1;";
inline constexpr char kLinkTarget[] = "SELECT target FROM links WHERE path = ?1;";

// Whether the row of a file to write holds no content (a delta's file that
// the device should already have), without reading the blob.
inline constexpr char kFileContentIsEmpty[] = "SELECT length(file) = 0 FROM files WHERE path = ?1;";

// The delta record of a file to write, ?1.
inline constexpr char kContentDeltaOf[] = "SELECT base_sha1, method FROM content_deltas WHERE path = ?1;";
// In a marked database of version 2: where the content of files row ?1 is
// kept when its own blob is empty.
inline constexpr char kSharedContentOf[] = "SELECT file FROM shared_content WHERE path = ?1;";
inline constexpr char kGroupedContentOf[] = "SELECT grp, offset FROM grouped_files WHERE path = ?1;";
// As kFileContentIsEmpty, counting a row whose content is stored once
// elsewhere as not empty.
inline constexpr char kFileContentIsMissing[] =
    "SELECT length(file) = 0 AND NOT EXISTS (SELECT 1 FROM shared_content WHERE path = ?1)"
    " AND NOT EXISTS (SELECT 1 FROM grouped_files WHERE path = ?1) FROM files WHERE path = ?1;";

// The validator's statements for a database that holds any of the recorded
// metadata (validator/recorded_schema.h): the scans and lookups above with
// uid, gid and (dirs, files) mode added after their columns, each selected
// as NULL where the table lacks it, and for the files scan the hard-link
// file of the row (NULL when it has none, or there is no hardlinks table).
// The tables of which there may be none; when there is one, it must be a
// plain table as the three above.
inline constexpr const char* kOptionalTables[] = {kXattrsTable, kHardLinksTable};
// The columns a table has, and what kind of table a name is.
inline constexpr char kTableColumns[] = "SELECT name FROM pragma_table_xinfo(?1) WHERE schema = 'main';";
inline constexpr char kTableType[] = "SELECT type FROM pragma_table_list(?1) WHERE schema = 'main';";
// Every attribute listed for one path, ?1.
inline constexpr char kEntryXattrs[] = "SELECT name, value FROM xattrs WHERE path = ?1;";
// The file a hard-link path, ?1, shares its inode with.
inline constexpr char kHardLinkFile[] = "SELECT file FROM hardlinks WHERE path = ?1;";
// A row when ?1 is the file that other hard-link paths share.
inline constexpr char kHardLinkGroupOf[] = "SELECT 1 FROM hardlinks WHERE file = ?1 LIMIT 1;";

// Where the device keeps its own records (the version record, the last
// run's report): they belong to the device, never to an image, so no row
// may name this folder or anything in it.
inline constexpr char kDeviceRecordsFolder[] = "/var/lib/fwpilot";

}  // namespace norv::format
