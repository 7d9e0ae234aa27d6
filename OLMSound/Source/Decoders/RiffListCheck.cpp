#include "RiffListCheck.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <tuple>
#include <vector>

namespace olmsound::detail {

namespace {

// Four bytes in the order they are stored.
constexpr uint32_t BigEndianAt(const unsigned char* b) {
  return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | static_cast<uint32_t>(b[2]) << 8 | b[3];
}

// A chunk id as BigEndianAt reads it from a file.
constexpr uint32_t Id(const char (&text)[5]) {
  const unsigned char b[4] = {static_cast<unsigned char>(text[0]), static_cast<unsigned char>(text[1]),
                              static_cast<unsigned char>(text[2]), static_cast<unsigned char>(text[3])};
  return BigEndianAt(b);
}

// The file's bytes through a window, as the walk reads a few bytes at a
// time and libsndfile's reader may be a file on disk.
class CReader {
 public:
  CReader(ReadAtFn read, void* user, int64_t length) : Read(read), User(user), Length(length) {}

  int64_t Size() const { return Length; }

  // Up to `count` bytes at `at` into `out`: how many there were.
  int64_t Some(int64_t at, unsigned char* out, int64_t count) {
    if (at < 0 || count <= 0 || at >= Length) return 0;
    count = std::min(count, Length - at);
    for (int64_t done = 0; done < count;) {
      const int64_t pos = at + done;
      if (pos < WindowAt || pos >= WindowAt + static_cast<int64_t>(Window.size())) {
        if (!Fill(pos)) return done;
      }
      const int64_t from = pos - WindowAt;
      const int64_t take = std::min(count - done, static_cast<int64_t>(Window.size()) - from);
      std::memcpy(out + done, Window.data() + from, static_cast<size_t>(take));
      done += take;
    }
    return count;
  }

 private:
  bool Fill(int64_t at) {
    constexpr int64_t kWindow = int64_t{64} * 1024;
    WindowAt = at;
    Window.resize(static_cast<size_t>(std::min(kWindow, Length - at)));
    const int64_t got = Read(User, at, Window.data(), static_cast<int64_t>(Window.size()));
    if (got <= 0) {
      Window.clear();
      return false;
    }
    Window.resize(static_cast<size_t>(got));
    return true;
  }

  ReadAtFn Read;
  void* User;
  int64_t Length;
  std::vector<unsigned char> Window;
  int64_t WindowAt = 0;
};

// libsndfile reads a header through a cache that holds the bytes it has
// read, in the order it read them, and steps back within that cache, while
// its file position stays where its last read or seek left it. A chunk it
// reads past and then steps back over (a cue chunk shorter than its points)
// leaves the two apart: the next reads come from the cache, but the data's
// offset, the end of the file and a list's length are judged by the file
// position, and a seek over the data leaves the cached bytes to be read as
// the next chunk. So the walk keeps the same cache and the same position.
class CHeader {
 public:
  explicit CHeader(CReader& file) : File(file), Cache(kFirstLength) {
    // sf_open's first read, its 12 bytes then read again from the cache.
    unsigned char head[12];
    Take(head, sizeof head);
    Indx = 0;
  }

  int64_t Tell() const { return Pos; }
  int64_t FileSize() const { return File.Size(); }
  // The state a step back can come round to.
  std::tuple<int64_t, int64_t, int64_t, int64_t> State() const { return {Indx, End, Pos, Length}; }

  // Whether one more field fits: a cache that may grow no further ends
  // every read.
  bool Room() { return Indx + 16 < Length || Grow(16); }

  // Up to `count` bytes into `out`; a short read at the end of the file
  // gives what it read and leaves `out` alone.
  int64_t Take(unsigned char* out, int64_t count) {
    if (Indx + count >= Length && !Grow(count)) return 0;
    if (Indx + count > End) {
      const int64_t want = count - (End - Indx);
      const int64_t got = File.Some(Pos, Cache.data() + End, want);
      Pos += got;
      if (got != want) return got;
      End += got;
    }
    // An empty field's buffer may have no storage.
    if (count > 0) std::memcpy(out, Cache.data() + Indx, static_cast<size_t>(count));
    Indx += count;
    return count;
  }

  // A seek from the current place, within the cache where it can.
  void Jump(int64_t by) {
    if (Indx + by >= Length) Grow(by);
    if (Indx + by < 0) return;  // before the cache: it does not move
    if (Indx >= Length) {
      Seek(by);
    } else if (Indx + by <= End) {
      Indx += by;
    } else if (Indx + by > Length) {
      Seek(by - (End - Indx));
      Indx = End;
    } else {
      const int64_t got = File.Some(Pos, Cache.data() + End, by - (End - Indx));
      Pos += got;
      End += got;
      Indx = End;
    }
  }

  // A seek of the file alone, as over the data.
  void Seek(int64_t by) {
    if (Pos + by >= 0) Pos += by;
  }

  bool Big = false;

 private:
  static constexpr int64_t kFirstLength = 256;

  bool Grow(int64_t needed) {
    const int64_t grown = needed > Length ? 2 * std::max(needed, kFirstLength) : 2 * Length;
    if (grown > 100 * 1024) return false;
    Cache.resize(static_cast<size_t>(grown));
    Length = grown;
    return true;
  }

  CReader& File;
  std::vector<unsigned char> Cache;
  int64_t Length = kFirstLength;
  int64_t Indx = 0;
  int64_t End = 0;
  int64_t Pos = 0;
};

// One of libsndfile's header reads of several fields: each field first
// needs room in the cache, and the bytes it counts are an int, so a seek
// back counts as fewer bytes.
class CRead {
 public:
  explicit CRead(CHeader& header) : Header(header) {}

  CRead& Marker(uint32_t& out) {
    unsigned char b[4] = {};
    if (Open()) Count += static_cast<int32_t>(Header.Take(b, 4));
    out = BigEndianAt(b);
    return *this;
  }
  CRead& Word(uint32_t& out) {
    unsigned char b[4] = {};
    if (Open()) Count += static_cast<int32_t>(Header.Take(b, 4));
    out = Header.Big ? BigEndianAt(b) : ReadLittle32(b);
    return *this;
  }
  CRead& Half() {
    unsigned char b[2];
    if (Open()) Count += static_cast<int32_t>(Header.Take(b, 2));
    return *this;
  }
  CRead& Bytes(std::vector<unsigned char>& out, uint32_t count) {
    out.assign(count, 0);
    if (Open()) Count += static_cast<int32_t>(Header.Take(out.data(), count));
    return *this;
  }
  // A 32-bit seek: a size of 2^31 or more goes back.
  CRead& Jump(uint32_t by) {
    if (!Open()) return *this;
    const auto back = static_cast<int32_t>(by);
    Header.Jump(back);
    Count += back;
    return *this;
  }
  // Sizes from here on are little-endian, whatever the file's order.
  CRead& Little() {
    if (Open()) Header.Big = false;
    return *this;
  }

  // The bytes it counts, as the caller adds them up.
  uint32_t Counted() const { return static_cast<uint32_t>(Count); }

 private:
  bool Open() { return Stopped ? false : !(Stopped = !Header.Room()); }

  CHeader& Header;
  int32_t Count = 0;
  bool Stopped = false;
};

// libsndfile's walk of an exif sub-chunk of `length` bytes; the bytes it
// counts.
uint32_t WalkExif(CHeader& header, uint32_t length) {
  uint32_t count = 0;
  while (count < length) {
    uint32_t marker = 0;
    uint32_t size = 0;
    const uint32_t got = CRead(header).Marker(marker).Counted();
    if (got == 0) break;
    count += got;
    switch (marker) {
      case Id("ever"):
        count += CRead(header).Jump(4).Word(size).Counted();
        break;
      case Id("olym"):
        count += CRead(header).Word(size).Counted();
        if (size > length || count + size > length) break;
        count += CRead(header).Jump(size + (size & 1)).Counted();
        break;
      case Id("emnt"):
      case Id("emdl"):
      case Id("ecor"):
      case Id("etim"):
      case Id("erel"):
      case Id("eucm"): {
        count += CRead(header).Word(size).Counted();
        count += 4;  // counted twice
        size += size & 1;
        if (size >= 4096) return count;
        std::vector<unsigned char> text;
        count += CRead(header).Bytes(text, size).Counted();
        // Without a terminator in the field it skips two more bytes.
        if (marker == Id("emdl") && std::find(text.begin(), text.end(), 0) == text.end()) {
          count += CRead(header).Jump(2).Counted();
        }
        if (size > length) return count;
        break;
      }
      default:
        break;
    }
  }
  return count;
}

// Steps back that a walk may take before it counts as going round: more
// than a full cache of eight-byte sub-chunks could take, and each costs only
// a few reads from memory.
constexpr size_t kMaxWraps = size_t{1} << 16;

// libsndfile's walk of the sub-chunks of a LIST or INFO chunk of `length`
// bytes: true where it goes round for ever.
bool ListSpins(CHeader& header, uint32_t length) {
  if (length <= 8) {
    uint32_t marker = 0;
    CRead(header).Marker(marker).Jump(length - 4);
    return false;
  }
  // The length it trusts is judged by the file position.
  if (header.Tell() + length > header.FileSize()) length = static_cast<uint32_t>(header.FileSize() - header.Tell());
  uint32_t count = 0;
  std::set<std::tuple<int64_t, int64_t, int64_t, int64_t, uint32_t>> wraps;
  const auto rest = [&header, &count, length] {
    if (length > count) CRead(header).Jump(length - count);
    return false;
  };
  while (count < length) {
    uint32_t marker = 0;
    uint32_t size = 0;
    const uint32_t got = CRead(header).Marker(marker).Counted();
    if (got == 0) break;
    count += got;
    switch (marker) {
      case Id("adtl"):
      case Id("INFO"):
        continue;
      case Id("exif"):
        if (length > count) count += WalkExif(header, length - count);
        continue;
      case Id("data"):
        CRead(header).Jump(static_cast<uint32_t>(-4));
        return false;
      case 0:
        return rest();
      case Id("DISP"):
      case Id("ltxt"):
      case Id("note"):
        count += CRead(header).Word(size).Counted();
        return rest();
      case Id("labl"): {
        uint32_t point = 0;
        count += CRead(header).Word(size).Word(point).Counted();
        size -= 4;
        size += size & 1;
        if (size < 1 || size >= 2048 || count + size > length) return rest();
        std::vector<unsigned char> text;
        count += CRead(header).Bytes(text, size).Counted();
        break;
      }
      case Id("ISFT"):
      case Id("ICOP"):
      case Id("IARL"):
      case Id("IART"):
      case Id("ICMT"):
      case Id("ICRD"):
      case Id("IENG"):
      case Id("IGNR"):
      case Id("INAM"):
      case Id("IPRD"):
      case Id("ISBJ"):
      case Id("ISRC"):
      case Id("IAUT"):
      case Id("ITRK"): {
        count += CRead(header).Word(size).Counted();
        size += size & 1;
        if (size >= 2048 || count + size > length) return rest();
        std::vector<unsigned char> text;
        count += CRead(header).Bytes(text, size).Counted();
        break;
      }
      default:
        count += CRead(header).Word(size).Counted();
        size += size & 1;
        // libsndfile's test, in its 32 bits: a sum that wrapped passes it.
        if (count + size > length) return rest();
        if (size >= 0x80000000u) {
          // A seek back: the walk reads on from there, and goes round for
          // ever only if it comes back to this state, having read nothing
          // new. Any other way back ends (4 bytes back, say, reads the size
          // as an id and stops there).
          const auto [indx, end, pos, cache] = header.State();
          if (!wraps.insert({indx, end, pos, cache, count}).second || wraps.size() > kMaxWraps) return true;
        }
        count += CRead(header).Jump(size).Counted();
        break;
    }
  }
  return rest();
}

// The chunk id as the walk for this file tells it apart: RF64's knows no
// RIFF, cue, fact, acid or smpl chunk, the others no ds64.
uint32_t ParsedAs(uint32_t marker, bool rf64) {
  switch (marker) {
    case Id("RIFF"):
    case Id("RIFX"):
    case Id("cue "):
    case Id("fact"):
    case Id("acid"):
    case Id("smpl"):
      return rf64 ? 0 : marker;
    case Id("ds64"):
      return rf64 ? marker : 0;
    default:
      return marker;
  }
}

bool IsPrintable(uint32_t marker) {
  for (int shift = 0; shift < 32; shift += 8) {
    const uint32_t c = (marker >> shift) & 0xFF;
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

}  // namespace

bool RiffListsWouldSpin(ReadAtFn read, void* user, int64_t length) {
  // Only the head of any other file is read.
  unsigned char head[12];
  if (length < 12 || read(user, 0, head, 12) != 12 || BigEndianAt(head + 8) != Id("WAVE")) return false;
  const uint32_t riff = BigEndianAt(head);
  if (riff != Id("RIFF") && riff != Id("RIFX") && riff != Id("RF64")) return false;
  CReader file(read, user, length);
  CHeader header(file);
  header.Big = riff == Id("RIFX");
  // RF64 has a walk of its own: no pad bytes, no cue chunk, and the data's
  // length in its ds64 chunk.
  const bool rf64 = riff == Id("RF64");
  int64_t ds64Data = -1;
  uint32_t riffSize = 0;
  if (rf64) {
    uint32_t skipped = 0;
    CRead(header).Marker(skipped).Marker(skipped).Marker(skipped);
  }
  // The chunks as libsndfile reads them: the ones whose reading moves it
  // otherwise than their sizes say are read as it reads them, and the rest
  // take the bytes their sizes say. A file it fails to open cannot hang.
  uint32_t size = 0;
  bool haveRiff = false;
  bool haveFmt = false;
  for (;;) {
    uint32_t marker = 0;
    const uint32_t pad = rf64 ? 0 : size & 1;
    size = 0;
    CRead(header).Jump(pad).Marker(marker).Word(size);
    if (marker == 0) return false;
    switch (ParsedAs(marker, rf64)) {
      case Id("RIFF"):
      case Id("RIFX"): {
        if (haveRiff) return false;
        haveRiff = true;
        riffSize = size;
        if (length < static_cast<uint32_t>(riffSize + 8)) riffSize = static_cast<uint32_t>(length - 8);
        uint32_t wave = 0;
        CRead(header).Marker(wave);
        if (wave != Id("WAVE")) return false;
        size = 0;
        break;
      }
      case Id("fmt "):
        // A second format chunk of a RIFF file is not stepped over: its
        // bytes are read as chunks.
        if (haveFmt && !rf64) break;
        if (static_cast<int32_t>(size) < 16) return false;
        haveFmt = true;
        CRead(header).Jump(size);
        break;
      case Id("data"): {
        if (!rf64 && !haveFmt) return false;
        int64_t data = 0;
        if (rf64) {
          data = ds64Data >= 0 ? ds64Data : size == UINT32_MAX ? 0 : size;
        } else {
          data = size;
          const int64_t rest = length - header.Tell();
          if (size == 0 && riffSize == 8 && length > 44) data = rest;
          data = std::min(data, rest) + (size & 1);
          size = 0;
        }
        header.Seek(data);
        break;
      }
      case Id("LIST"):
      case Id("INFO"):
        if (ListSpins(header, size)) return true;
        break;
      case Id("cue "): {
        // Every point is read, however few bytes the size gives them; then
        // it steps back to the size, within the cache only.
        uint32_t points = 0;
        uint32_t count = CRead(header).Word(points).Counted();
        if (points > 2500) {
          CRead(header).Jump(size - count);
          break;
        }
        for (; points > 0; --points) {
          uint32_t field = 0;
          const uint32_t got =
              CRead(header).Little().Word(field).Word(field).Marker(field).Word(field).Word(field).Word(field).Counted();
          if (got == 0) break;
          count += got;
        }
        if (count != size) CRead(header).Jump(size - count);
        break;
      }
      case Id("acid"): {
        // Its 24 bytes are read whatever the size, then it steps to the size.
        const uint32_t chunk = size + (size & 1);
        uint32_t field = 0;
        uint32_t count = CRead(header).Word(field).Half().Half().Word(field).Counted();
        count += CRead(header).Word(field).Half().Half().Word(field).Counted();
        CRead(header).Jump(chunk - count);
        break;
      }
      case Id("smpl"): {
        // It reads its fields and loops as far as they go and never steps
        // back: a size too small leaves it past the chunk.
        const uint32_t chunk = size + (size & 1);
        uint32_t field = 0;
        uint32_t loops = 0;
        uint32_t count = 0;
        for (int i = 0; i < 7; ++i) count += CRead(header).Word(field).Counted();
        count += CRead(header).Word(loops).Counted();
        if (loops == 0 && chunk == count) break;
        count += CRead(header).Word(field).Counted();
        // Its loop count is never counted down: the size alone ends the loops.
        while (loops > 0 && chunk - count >= 24) {
          const uint32_t got = CRead(header).Word(field).Counted();
          if (got == 0) break;
          count += got;
          for (int i = 0; i < 5; ++i) count += CRead(header).Word(field).Counted();
        }
        // The rest, a byte at a time.
        std::vector<unsigned char> byte;
        for (int32_t left = static_cast<int32_t>(chunk - count); left > 0; --left) {
          if (CRead(header).Bytes(byte, 1).Counted() == 0) break;
        }
        break;
      }
      case Id("cart"):
        // One it reads, of 2048 bytes up to what its 16 KiB of tag text
        // allow, makes the sizes after it little-endian too.
        if (size >= 2048 && size < 18432) CRead(header).Little();
        CRead(header).Jump(size);
        break;
      case Id("fact"): {
        uint32_t frames = 0;
        CRead(header).Word(frames);
        if (size > 4) CRead(header).Jump(size - 4);
        break;
      }
      case Id("ds64"): {
        if (ds64Data >= 0) break;
        // The file's, the data's and the frames' 64-bit lengths, then a table.
        std::vector<unsigned char> lengths;
        uint32_t table = 0;
        uint32_t count = CRead(header).Bytes(lengths, 24).Counted();
        count += CRead(header).Word(table).Counted();
        count += CRead(header).Jump(table).Counted();
        const unsigned char* data = lengths.data() + 8;
        const uint64_t value = static_cast<uint64_t>(ReadLittle32(data + 4)) << 32 | ReadLittle32(data);
        // Any length past the end ends the walk there.
        ds64Data = static_cast<int64_t>(std::min<uint64_t>(value, static_cast<uint64_t>(length)));
        if (size != count && size >= count + 4) {
          uint32_t next = 0;
          CRead(header).Marker(next);
          CRead(header).Jump(next == Id("fmt ") ? static_cast<uint32_t>(-4) : size - count - 4);
        }
        break;
      }
      default:
        if (size >= 0xFFFF0000u) return false;
        if (!rf64 && (marker & 0xFFFFFF00u) == Id("TAG\0") && header.Tell() - 8 + 128 == length) return false;
        if (IsPrintable(marker)) {
          CRead(header).Jump(size);
        } else if ((header.Tell() & 3) != 0) {
          CRead(header).Jump(static_cast<uint32_t>(-3));  // its resynchronisation, a byte on from the last id
        } else {
          return false;
        }
        break;
    }
    if ((marker != Id("data") && size >= length) || header.Tell() >= length - 4) return false;
  }
}

}  // namespace olmsound::detail
