#include "RiffListCheck.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <utility>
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
  void BigEndian(bool big) { Big = big; }

  // The bytes at `at` into `out`: false when fewer than `count` are there.
  bool Bytes(int64_t at, unsigned char* out, size_t count) {
    if (at < 0 || at > Length || Length - at < static_cast<int64_t>(count)) return false;
    for (size_t done = 0; done < count;) {
      const int64_t pos = at + static_cast<int64_t>(done);
      if (pos < WindowAt || pos >= WindowAt + static_cast<int64_t>(Window.size())) {
        if (!Fill(pos)) return false;
      }
      const size_t from = static_cast<size_t>(pos - WindowAt);
      const size_t take = std::min(count - done, Window.size() - from);
      std::memcpy(out + done, Window.data() + from, take);
      done += take;
    }
    return true;
  }

  // A chunk id, as libsndfile compares them whatever the file's order.
  bool Marker(int64_t at, uint32_t& out) {
    unsigned char b[4];
    if (!Bytes(at, b, 4)) return false;
    out = BigEndianAt(b);
    return true;
  }

  // A 32-bit size in the file's order.
  bool Word(int64_t at, uint32_t& out) {
    unsigned char b[4];
    if (!Bytes(at, b, 4)) return false;
    out = Big ? BigEndianAt(b) : ReadLittle32(b);
    return true;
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
  bool Big = false;
  std::vector<unsigned char> Window;
  int64_t WindowAt = 0;
};

// Where one of libsndfile's walks is in the file, and the bytes it has
// counted, which its exif walk lets drift apart.
struct SCursor {
  CReader& File;
  int64_t At;
  uint32_t Count = 0;

  // The id, or the 32-bit size, at the cursor, stepped over; false at the
  // end of the file.
  bool TakeMarker(uint32_t& out) { return File.Marker(At, out) && Skip(4); }
  bool TakeWord(uint32_t& out) { return File.Word(At, out) && Skip(4); }
  bool Skip(uint32_t bytes) {
    At += bytes;
    Count += bytes;
    return true;
  }
};

// libsndfile's walk of an exif sub-chunk of `length` bytes at the cursor.
void WalkExif(SCursor& exif, uint32_t length) {
  while (exif.Count < length) {
    uint32_t marker = 0;
    uint32_t size = 0;
    if (!exif.TakeMarker(marker)) return;
    switch (marker) {
      case Id("ever"):
        exif.Skip(8);
        break;
      case Id("olym"):
        if (!exif.TakeWord(size)) return;
        if (size > length || exif.Count + size > length) break;
        exif.Skip(size + (size & 1));
        break;
      case Id("emnt"):
      case Id("emdl"):
      case Id("ecor"):
      case Id("etim"):
      case Id("erel"):
      case Id("eucm"): {
        if (!exif.TakeWord(size)) return;
        exif.Count += 4;  // counted twice
        size += size & 1;
        if (size >= 4096) return;
        std::vector<unsigned char> text(size);
        if (!exif.File.Bytes(exif.At, text.data(), size)) return;
        exif.Skip(size);
        // Without a terminator in the field it skips two more bytes.
        if (marker == Id("emdl") && std::find(text.begin(), text.end(), 0) == text.end()) exif.Skip(2);
        if (size > length) return;
        break;
      }
      default:
        break;
    }
  }
}

// Steps back that a walk may take before it counts as going round: far more
// than any list that ends needs, and each costs only a few reads.
constexpr size_t kMaxWraps = 4096;

struct SListEnd {
  bool Spins = false;
  // Where libsndfile goes on reading chunks after the list.
  int64_t Next = 0;
};

// libsndfile's walk of the sub-chunks of a LIST or INFO chunk of `length`
// bytes from `at`, stopping where it would go back.
SListEnd WalkList(CReader& file, int64_t at, uint32_t length) {
  if (length <= 8) return {false, at + static_cast<int64_t>(length)};
  if (at + static_cast<int64_t>(length) > file.Size()) length = static_cast<uint32_t>(file.Size() - at);
  const SListEnd done = {false, at + static_cast<int64_t>(length)};
  SCursor list{file, at};
  std::set<std::pair<int64_t, uint32_t>> wraps;
  while (list.Count < length) {
    uint32_t marker = 0;
    uint32_t size = 0;
    if (!list.TakeMarker(marker)) break;
    switch (marker) {
      case Id("adtl"):
      case Id("INFO"):
        continue;
      case Id("exif"): {
        if (length <= list.Count) continue;
        SCursor exif{file, list.At};
        WalkExif(exif, length - list.Count);
        list.At = exif.At;
        list.Count += exif.Count;
        continue;
      }
      case Id("data"):
        return {false, list.At - 4};
      case 0:
      case Id("DISP"):
      case Id("ltxt"):
      case Id("note"):
        return done;
      case Id("labl"):
        if (!list.TakeWord(size)) return done;
        list.Skip(4);  // the cue point's number
        size -= 4;
        size += size & 1;
        if (size < 1 || size >= 2048 || list.Count + size > length) return done;
        list.Skip(size);
        break;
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
      case Id("ITRK"):
        if (!list.TakeWord(size)) return done;
        size += size & 1;
        if (size >= 2048 || list.Count + size > length) return done;
        list.Skip(size);
        break;
      default:
        if (!list.TakeWord(size)) return done;
        size += size & 1;
        // libsndfile's test, in its 32 bits: a sum that wrapped passes it.
        if (static_cast<uint32_t>(list.Count + size) > length) return done;
        if (static_cast<uint64_t>(list.Count) + size > UINT32_MAX) {
          // A wrapped sum steps back by what it fell short of 2^32, and the
          // walk reads on from there: it goes round for ever only if it comes
          // back to this place with this count. Any other way back ends
          // (4 bytes back, say, reads the size as an id and stops there).
          if (!wraps.insert({list.At, list.Count}).second || wraps.size() > kMaxWraps) return {true, list.At};
          list.At -= int64_t{1} << 32;
          list.Skip(size);
          continue;
        }
        list.Skip(size);
        break;
    }
  }
  return done;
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
  file.BigEndian(riff == Id("RIFX"));
  // RF64 has a walk of its own: no pad bytes, and the data's length in its
  // ds64 chunk.
  const bool rf64 = riff == Id("RF64");
  int64_t ds64Data = -1;
  uint32_t riffSize = 0;
  file.Word(4, riffSize);
  // The chunks as libsndfile steps over them: the few it reads into
  // differently from their sizes are followed as it does, and the chunks it
  // parses take the bytes their sizes say.
  int64_t at = 12;
  uint32_t size = 0;
  bool haveFmt = false;
  for (;;) {
    if (!rf64) at += size & 1;
    uint32_t marker = 0;
    if (!file.Marker(at, marker) || !file.Word(at + 4, size) || marker == 0) return false;
    at += 8;
    switch (marker) {
      case Id("fmt "):
        // A second format chunk of a RIFF file is not stepped over: its
        // bytes are read as chunks.
        if (!haveFmt || rf64) at += size;
        haveFmt = true;
        break;
      case Id("data"): {
        if (rf64) {
          at += ds64Data >= 0 ? ds64Data : size == UINT32_MAX ? 0 : size;
          break;
        }
        const int64_t rest = length - at;
        int64_t data = size == 0 && riffSize == 8 && length > 44 ? rest : std::min<int64_t>(size, rest);
        data += size & 1;
        at += data;
        size = 0;
        break;
      }
      case Id("LIST"):
      case Id("INFO"): {
        const SListEnd list = WalkList(file, at, size);
        if (list.Spins) return true;
        at = list.Next;
        break;
      }
      case Id("ds64"): {
        unsigned char b[8];
        if (rf64 && ds64Data < 0 && file.Bytes(at + 8, b, 8)) {
          const uint64_t value = static_cast<uint64_t>(ReadLittle32(b + 4)) << 32 | ReadLittle32(b);
          // Any length past the end ends the walk there.
          ds64Data = static_cast<int64_t>(std::min<uint64_t>(value, static_cast<uint64_t>(length)));
        }
        at += size;
        break;
      }
      default:
        if (size >= 0xFFFF0000u) return false;
        if (!rf64 && (marker & 0xFFFFFF00u) == Id("TAG\0") && at - 8 + 128 == length) return false;
        if (IsPrintable(marker)) {
          at += size;
        } else if ((at & 3) != 0) {
          at -= 3;  // its resynchronisation, a byte on from the last id
        } else {
          return false;
        }
        break;
    }
    if ((marker != Id("data") && size >= length) || at >= length - 4) return false;
  }
}

}  // namespace olmsound::detail
