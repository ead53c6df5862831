#pragma once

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

// The schema fwpack writes. NOT NULL everywhere: the validator reads a NULL
// as empty text, which would make an entry that can never be repaired.
inline constexpr char kSchema[] =
    "CREATE TABLE dirs (path TEXT UNIQUE NOT NULL, perm INTEGER NOT NULL);"
    "CREATE TABLE files (path TEXT UNIQUE NOT NULL, perm INTEGER NOT NULL, sha1sum TEXT NOT NULL,"
    " size INTEGER NOT NULL, file BLOB NOT NULL);"
    "CREATE TABLE links (path TEXT UNIQUE NOT NULL, target TEXT NOT NULL);";

// The rows fwpack adds.
inline constexpr char kInsertDirectory[] = "INSERT INTO dirs (path, perm) VALUES (?1, ?2)";
inline constexpr char kInsertFile[] = "INSERT INTO files (path, perm, sha1sum, size, file) VALUES (?1, ?2, ?3, ?4, ?5)";
inline constexpr char kInsertLink[] = "INSERT INTO links (path, target) VALUES (?1, ?2)";

// The validation scans: every row, or (the ...Under forms) the rows whose
// path is LIKE ?1.
inline constexpr char kScanDirectories[] = "SELECT path, perm FROM dirs;";
inline constexpr char kScanFiles[] = "SELECT path, perm, sha1sum, size FROM files;";
inline constexpr char kScanFilesUnder[] = "SELECT path, perm, sha1sum, size FROM files WHERE path LIKE ?1;";
inline constexpr char kScanLinks[] = "SELECT path, target FROM links;";
inline constexpr char kScanLinksUnder[] = "SELECT path, target FROM links WHERE path LIKE ?1;";

// The repair's lookups of one row by its path, ?1.
inline constexpr char kDirectoryPerm[] = "SELECT perm FROM dirs WHERE path = ?1;";
inline constexpr char kFileToWrite[] = "SELECT perm, sha1sum, file, size FROM files WHERE path = ?1;";
inline constexpr char kFilePerm[] = "SELECT perm FROM files WHERE path = ?1;";
inline constexpr char kLinkTarget[] = "SELECT target FROM links WHERE path = ?1;";

}  // namespace norv::format
