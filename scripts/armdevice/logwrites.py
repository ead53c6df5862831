"""Reads the log of the kernel's dm-log-writes target and replays it.

The log device holds, at its first sector, a super block: magic, version and
the number of entries (little-endian 64-bit each) and the sector size
(32-bit). The entries follow from the next sector on, each one sector
holding its header (sector, number of sectors, flags, data length; 64-bit
each) and, for a mark, the mark's name after the header. A write's data
follows its header (number of sectors times the sector size); a flush without
data, a discard and a mark have none. Sectors and counts are in units of the
sector size. The kernel logs a write when it completed and puts a flush after
every write that completed before it, so replaying the entries up to a flush
gives what the disk held when that flush returned.
"""

import struct

MAGIC = 0x6A736677736872
VERSION = 1
FLUSH, FUA, DISCARD, MARK, METADATA = 1, 2, 4, 8, 16
KNOWN_FLAGS = FLUSH | FUA | DISCARD | MARK | METADATA
END_MARK = "dm-log-writes-end"  # what the target logs when it is removed

_SUPER = struct.Struct("<QQQI")
_ENTRY = struct.Struct("<QQQQ")


class LogError(Exception):
    pass


class Entry:
    __slots__ = ("index", "sector", "sectors", "flags", "data_at", "mark")

    def __init__(self, index, sector, sectors, flags, data_at, mark):
        self.index = index
        self.sector = sector
        self.sectors = sectors
        self.flags = flags
        self.data_at = data_at  # byte offset of the data in the log file
        self.mark = mark

    def is_flush_point(self):
        return bool(self.flags & (FLUSH | FUA))


class Log:
    """The entries of a log in a file (the log device's bytes from offset,
    length bytes long)."""

    def __init__(self, path, offset=0, length=None, device_bytes=None):
        self.path = path
        self.entries = []
        with open(path, "rb") as f:
            f.seek(0, 2)
            end = f.tell() if length is None else offset + length
            f.seek(offset)
            head = f.read(_SUPER.size)
            if len(head) < _SUPER.size:
                raise LogError("no super block")
            magic, version, count, sectorsize = _SUPER.unpack(head)
            if magic != MAGIC:
                raise LogError("not a dm-log-writes log (magic %#x)" % magic)
            if version != VERSION:
                raise LogError("log version %d, not %d" % (version, VERSION))
            if sectorsize < _ENTRY.size or sectorsize & (sectorsize - 1):
                raise LogError("bad sector size %d" % sectorsize)
            self.sectorsize = sectorsize
            self.count = count
            at = offset + sectorsize
            for index in range(count):
                if at + sectorsize > end:
                    raise LogError("entry %d of %d lies past the log's end" % (index, count))
                f.seek(at)
                header = f.read(sectorsize)
                sector, sectors, flags, data_len = _ENTRY.unpack_from(header)
                if flags & ~KNOWN_FLAGS:
                    raise LogError("entry %d: unknown flags %#x" % (index, flags))
                mark = None
                data_at = at + sectorsize
                at += sectorsize
                if flags & MARK:
                    if data_len > sectorsize - _ENTRY.size:
                        raise LogError("entry %d: mark of %d bytes" % (index, data_len))
                    mark = header[_ENTRY.size:_ENTRY.size + data_len].decode("utf-8", "replace")
                elif not flags & DISCARD:
                    at += sectors * sectorsize
                    if at > end:
                        raise LogError("entry %d: data past the log's end" % index)
                if device_bytes is not None and (sector + sectors) * sectorsize > device_bytes:
                    raise LogError("entry %d: sectors %d+%d past the device's end" % (index, sector, sectors))
                self.entries.append(Entry(index, sector, sectors, flags, data_at, mark))
        if not self.entries or self.entries[-1].mark != END_MARK:
            # The target logs its end mark and the final count when it is
            # removed: without it the count may miss the last entries.
            raise LogError("the log does not end with the target's end mark (%d entries)" % count)

    def mark_index(self, name):
        for e in self.entries:
            if e.mark == name:
                return e.index
        raise LogError("no mark %r in the log" % name)


class Replay:
    """Applies a log's entries in order to an image file."""

    def __init__(self, log, image):
        self.log = log
        self.image = image
        self.next = 0
        self._log_file = open(log.path, "rb")
        self._image_file = open(image, "r+b")

    def close(self):
        self._log_file.close()
        self._image_file.close()

    def to(self, index):
        """Applies entries up to and including index."""
        size = self.log.sectorsize
        while self.next <= index:
            e = self.log.entries[self.next]
            self.next += 1
            if e.flags & MARK or not e.sectors:
                continue
            self._image_file.seek(e.sector * size)
            if e.flags & DISCARD:
                # A discarded range reads back as anything; zeros here.
                remaining = e.sectors * size
                while remaining:
                    chunk = min(remaining, 1 << 20)
                    self._image_file.write(bytes(chunk))
                    remaining -= chunk
                continue
            self._log_file.seek(e.data_at)
            remaining = e.sectors * size
            while remaining:
                chunk = self._log_file.read(min(remaining, 1 << 20))
                if not chunk:
                    raise LogError("entry %d: data cut short" % e.index)
                self._image_file.write(chunk)
                remaining -= len(chunk)
        self._image_file.flush()


def sample(points, count, edge=10):
    """count points: the first and last edge, the rest spread evenly."""
    if len(points) <= count:
        return list(points)
    edge = min(edge, count // 4)
    inner = points[edge:len(points) - edge]
    want = count - 2 * edge
    picked = [inner[(i * (len(inner) - 1)) // max(1, want - 1)] for i in range(want)] if want > 0 else []
    return sorted(set(points[:edge] + picked + points[len(points) - edge:]))
