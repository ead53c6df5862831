"""The replayer against logs laid out as the kernel's dm-log-writes target
writes them: super block in the first sector, one header sector per entry,
a write's data after its header, a mark's name inside its header."""

import os
import struct
import tempfile
import unittest

import logwrites as lw


class LogBuilder:
    """Writes a log the way the target does; entries as (flags, sector, data | mark)."""

    def __init__(self, sectorsize=512):
        self.sectorsize = sectorsize
        self.body = bytearray()
        self.count = 0

    def _header(self, sector, sectors, flags, data_len, inline=b""):
        head = struct.pack("<QQQQ", sector, sectors, flags, data_len) + inline
        self.body += head + bytes(self.sectorsize - len(head))
        self.count += 1

    def write(self, sector, data, flags=0):
        assert len(data) % self.sectorsize == 0
        self._header(sector, len(data) // self.sectorsize, flags, 0)
        self.body += data

    def flush(self):
        self._header(0, 0, lw.FLUSH, 0)

    def discard(self, sector, sectors):
        self._header(sector, sectors, lw.DISCARD, 0)

    def mark(self, name):
        self._header(0, 0, lw.MARK, len(name), name.encode())

    def save(self, path, count=None, prefix=b""):
        sb = struct.pack("<QQQI", lw.MAGIC, lw.VERSION, self.count if count is None else count, self.sectorsize)
        with open(path, "wb") as f:
            f.write(prefix + sb + bytes(self.sectorsize - len(sb)) + self.body)


class ReplayTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.log = os.path.join(self.dir.name, "log")
        self.image = os.path.join(self.dir.name, "image")

    def tearDown(self):
        self.dir.cleanup()

    def blank_image(self, size):
        with open(self.image, "wb") as f:
            f.truncate(size)

    def read_image(self):
        with open(self.image, "rb") as f:
            return f.read()

    def test_each_flush_point_holds_exactly_the_writes_before_it(self):
        for sectorsize in (512, 4096):
            with self.subTest(sectorsize=sectorsize):
                s = sectorsize
                b = LogBuilder(s)
                b.mark("old")
                b.write(2, b"A" * s)
                b.write(0, b"B" * 2 * s, lw.FUA)
                b.write(2, b"C" * s)
                b.flush()
                b.discard(0, 1)
                b.mark("new")
                b.mark(lw.END_MARK)
                b.save(self.log)
                log = lw.Log(self.log, device_bytes=4 * s)
                self.assertEqual([e.index for e in log.entries if e.is_flush_point()], [2, 4])
                self.assertEqual((log.mark_index("old"), log.mark_index("new")), (0, 6))
                self.blank_image(4 * s)
                replay = lw.Replay(log, self.image)
                replay.to(2)
                self.assertEqual(self.read_image(), b"B" * 2 * s + b"A" * s + bytes(s))
                replay.to(4)
                self.assertEqual(self.read_image(), b"B" * 2 * s + b"C" * s + bytes(s))
                replay.to(len(log.entries) - 1)
                self.assertEqual(self.read_image(), bytes(s) + b"B" * s + b"C" * s + bytes(s))
                replay.close()

    def test_a_log_in_a_larger_disk_is_read_from_its_offset(self):
        b = LogBuilder()
        b.write(1, b"D" * 512)
        b.flush()
        b.mark(lw.END_MARK)
        b.save(self.log, prefix=b"\xff" * 4096)
        log = lw.Log(self.log, offset=4096)
        self.blank_image(1024)
        replay = lw.Replay(log, self.image)
        replay.to(2)
        replay.close()
        self.assertEqual(self.read_image(), bytes(512) + b"D" * 512)

    def test_faulty_logs_are_refused(self):
        def good():
            b = LogBuilder()
            b.write(0, b"E" * 1024)
            b.flush()
            b.mark(lw.END_MARK)
            return b

        cases = []
        b = good()
        cases.append(("the super block counts an entry more than the log holds", b, {"count": b.count + 1}, None))
        b = good()
        cases.append(("the super block counts fewer entries: the end mark is not the last",
                      b, {"count": b.count - 1}, None))
        b = LogBuilder()
        b.write(0, b"E" * 512)
        cases.append(("no end mark", b, {}, None))
        b = good()
        cases.append(("a write past the device's end", b, {}, 512))
        b = good()
        b.body[16] = 0x80  # flags of the first entry
        cases.append(("unknown flags", b, {}, None))
        for what, builder, save, device_bytes in cases:
            with self.subTest(what):
                builder.save(self.log, **save)
                with self.assertRaises(lw.LogError):
                    lw.Log(self.log, device_bytes=device_bytes)
        with open(self.log, "wb") as f:
            f.write(bytes(512))
        with self.assertRaisesRegex(lw.LogError, "magic"):
            lw.Log(self.log)

    def test_sample_keeps_both_ends_and_spreads_the_rest(self):
        points = list(range(0, 3000, 3))
        chosen = lw.sample(points, 120)
        self.assertEqual(len(chosen), 120)
        self.assertEqual(chosen[:10], points[:10])
        self.assertEqual(chosen[-10:], points[-10:])
        gaps = [b - a for a, b in zip(chosen[10:-10], chosen[11:-10])]
        self.assertLess(max(gaps), 2 * min(gaps) + 3)
        self.assertEqual(lw.sample(points[:50], 120), points[:50])


if __name__ == "__main__":
    unittest.main()
