// Ogg Vorbis decoding with libvorbisfile from the file's bytes in memory,
// in order, on one background thread. Parts of a chained file in another
// rate or channel count go through SDL's audio stream conversion.
#include "platform/sound/music.h"

#include <SDL.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "platform/limits.h"

namespace {

// Once the decode runs, libvorbisfile reads the bytes once, from start to
// end, and the whole pages it has read past go back to the system, so
// that the file's bytes and the whole decoded music are never resident
// together. The memory stays the vector's; given-back pages would read as
// zeros, so a seek back to them fails instead.
struct TMemorySource {
  uint8_t* Data;
  size_t Size;
  size_t Position;
  bool GiveBackRead;
  size_t GivenBack;  // no read or seek goes before this again
};

// 64 KiB: about 30 calls over the soundtrack, each giving back what was
// read since the last. The peak resident memory of bench/run-all set it:
// the music's share fell from 1.10 to 1.00 times its decoded samples. That
// only pages read past go back, music_test's
// DecodesWhatLibvorbisfileReadsFromTheFile holds.
constexpr size_t GiveBackStepBytes = 1 << 16;

void GiveBackReadPages(TMemorySource& memory) {
  static const auto pageSize = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<uintptr_t>(memory.Data);
  const uintptr_t from = (start + memory.GivenBack + pageSize - 1) / pageSize * pageSize;
  const uintptr_t to = (start + memory.Position) / pageSize * pageSize;
  if (to <= from) return;
  madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
  memory.GivenBack = to - start;
}

size_t ReadMemory(void* buffer, size_t size, size_t count, void* source) {
  auto* memory = static_cast<TMemorySource*>(source);
  const size_t wanted = size * count;
  const size_t available = memory->Size - memory->Position;
  const size_t taken = std::min(wanted, available);
  std::memcpy(buffer, memory->Data + memory->Position, taken);
  memory->Position += taken;
  if (memory->GiveBackRead && memory->Position - memory->GivenBack >= GiveBackStepBytes) GiveBackReadPages(*memory);
  return size == 0 ? 0 : taken / size;
}

int SeekMemory(void* source, ogg_int64_t offset, int whence) {
  auto* memory = static_cast<TMemorySource*>(source);
  ogg_int64_t base = 0;
  if (whence == SEEK_CUR) base = static_cast<ogg_int64_t>(memory->Position);
  if (whence == SEEK_END) base = static_cast<ogg_int64_t>(memory->Size);
  const ogg_int64_t target = base + offset;
  if (target < static_cast<ogg_int64_t>(memory->GivenBack) || target > static_cast<ogg_int64_t>(memory->Size))
    return -1;
  memory->Position = static_cast<size_t>(target);
  return 0;
}

long TellMemory(void* source) { return static_cast<long>(static_cast<TMemorySource*>(source)->Position); }

const ov_callbacks MemoryCallbacks = {ReadMemory, SeekMemory, nullptr, TellMemory};

// A Vorbis audio packet takes at least one byte and one lacing value, and
// gives at most 4096 frames, so a stream holds at most 2048 frames a byte:
// a length past that comes from a damaged granule position. The bound is
// kept on samples, all channels together, so that the buffer never takes
// more than 4096 bytes for each byte of the file.
constexpr int64_t MaxSamplesPerByte = 4096 / 2;
// What SDL's audio conversion and most outputs take.
constexpr int MaxChannels = 8;
constexpr size_t ChunkBytes = 1 << 16;
constexpr int BytesPerSample = 2;

[[noreturn]] void Fail(const std::string& fileName, const std::string& reason) {
  throw std::runtime_error(fileName + ": " + reason + "\n");
}

std::string OpenFailure(int code) {
  switch (code) {
    case OV_ENOTVORBIS: return "is not an Ogg Vorbis file";
    case OV_EBADHEADER: return "has a corrupt Vorbis header";
    case OV_EVERSION: return "has an unsupported Vorbis version";
    case OV_EREAD: return "cannot be read";
    default: return "is not a readable Ogg Vorbis file";
  }
}

void LowerThreadPriority(int nice) {
  if (nice <= 0) return;
  const auto thread = static_cast<id_t>(syscall(SYS_gettid));
  errno = 0;
  const int current = getpriority(PRIO_PROCESS, thread);
  if (errno == 0) setpriority(PRIO_PROCESS, thread, std::min(current + nice, 19));
}

struct TConverterDeleter {
  void operator()(SDL_AudioStream* stream) const { SDL_FreeAudioStream(stream); }
};
using TConverter = std::unique_ptr<SDL_AudioStream, TConverterDeleter>;

// Vorbis orders the channels of each layout its own way (5.1: front left,
// centre, front right, rear left, rear right, LFE), SDL another (front left,
// front right, centre, LFE, rear left, rear right). For each count, the
// Vorbis channel that feeds each of SDL's, or -1 for silence. SDL has no
// centre in its 3- and 5-channel layouts (2.1 and 4.1), so those come out
// as 5.1 with a silent LFE and rears.
constexpr int SpeakerOrders[MaxChannels + 1][MaxChannels] = {
    {},
    {0},
    {0, 1},
    {0, 2, 1, -1, -1, -1},     // L C R
    {0, 1, 2, 3},              // FL FR RL RR
    {0, 2, 1, -1, 3, 4},       // FL C FR RL RR
    {0, 2, 1, 5, 3, 4},        // FL C FR RL RR LFE
    {0, 2, 1, 6, 5, 3, 4},     // FL C FR SL SR RC LFE, to SDL's 6.1: FL FR C LFE RC SL SR
    {0, 2, 1, 7, 5, 6, 3, 4},  // FL C FR SL SR RL RR LFE, to FL FR C LFE RL RR SL SR
};

}  // namespace

int OutputChannels(int vorbisChannels) { return vorbisChannels == 3 || vorbisChannels == 5 ? 6 : vorbisChannels; }

size_t ToOutputOrder(const int16_t* from, int channels, size_t frames, int16_t* to) {
  const int wide = OutputChannels(channels);
  const int* order = SpeakerOrders[channels];
  for (size_t frame = 0; frame < frames; ++frame, from += channels, to += wide)
    for (int speaker = 0; speaker < wide; ++speaker) to[speaker] = order[speaker] < 0 ? 0 : from[order[speaker]];
  return frames * static_cast<size_t>(wide);
}

namespace {

TConverter MakeConverter(const vorbis_info& from, int channels, int rate) {
  return TConverter(SDL_NewAudioStream(AUDIO_S16SYS, static_cast<Uint8>(OutputChannels(from.channels)),
                                       static_cast<int>(from.rate), AUDIO_S16SYS, static_cast<Uint8>(channels), rate));
}

// Where the decode writes: interleaved frames, room for Capacity of them.
struct TFrameBuffer {
  int16_t* Samples;
  int Channels;
  int64_t Capacity;
};

// A hole whose length is not known yet: the frames written when it came,
// and libvorbisfile's position then.
struct THole {
  int64_t Start = -1;
  int64_t Tell = 0;
  bool Open() const { return Start >= 0; }
};

// The packets after a hole count on from where libvorbisfile was before it
// until a granule position says where they belong. When runPosition, the
// stream's position at the end of the run decoded since the hole (which
// ends at runEnd in the buffer), puts the run's start elsewhere than that
// count, the run moves to its place and silence fills the gap. That place
// need not be the frames written so far, as a packet lost earlier in a
// page leaves it ahead of them. Returns where the written frames end then,
// or -1 while the run's place is not known yet.
int64_t PlaceRunAfterHole(const TFrameBuffer& to, const THole& hole, int64_t runEnd, int64_t runPosition) {
  const int64_t runLength = runEnd - hole.Start;
  // Bounded so that a forged granule position cannot overflow the sums.
  const int64_t placedEnd = std::clamp<int64_t>(runPosition, std::numeric_limits<int64_t>::min() / 2,
                                                std::numeric_limits<int64_t>::max() / 2);
  const int64_t placedStart = placedEnd - runLength;
  if (placedStart == hole.Tell) return -1;
  const int64_t gapEnd = std::clamp(placedStart, hole.Start, to.Capacity);
  const int64_t copyEnd = std::clamp(placedEnd, gapEnd, to.Capacity);
  if (copyEnd > gapEnd)
    std::memmove(to.Samples + gapEnd * to.Channels, to.Samples + (hole.Start + gapEnd - placedStart) * to.Channels,
                 static_cast<size_t>(copyEnd - gapEnd) * static_cast<size_t>(to.Channels) * BytesPerSample);
  std::fill(to.Samples + hole.Start * to.Channels, to.Samples + gapEnd * to.Channels, int16_t{0});
  return copyEnd;
}

}  // namespace

std::vector<uint8_t> ReadMusicFile(const std::string& fileName) {
  // Without O_NONBLOCK a FIFO in the music's place would wait for a writer.
  const int descriptor = open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (descriptor < 0) Fail(fileName, std::string("cannot be opened (") + std::strerror(errno) + ")");
  struct TClose {
    int Descriptor;
    ~TClose() { close(Descriptor); }
  } closer{descriptor};
  struct stat before;
  if (fstat(descriptor, &before) != 0 || !S_ISREG(before.st_mode))
    Fail(fileName, S_ISDIR(before.st_mode) ? "is a directory, not an Ogg Vorbis file" : "is not a regular file");
  if (before.st_size == 0) Fail(fileName, "is empty");
  std::vector<uint8_t> bytes;
  try {
    bytes.resize(static_cast<size_t>(before.st_size) + 1);
  } catch (const std::exception&) {
    Fail(fileName, "cannot be read: " + MemoryRanOutWords());
  }
  // One byte more than the size asks for: a file that grows while it is
  // read shows it there.
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t count = read(descriptor, bytes.data() + got, bytes.size() - got);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) Fail(fileName, std::string("cannot be read (") + std::strerror(errno) + ")");
    if (count == 0) break;
    got += static_cast<size_t>(count);
  }
  struct stat after;
  const bool same = fstat(descriptor, &after) == 0 && got == static_cast<size_t>(before.st_size) &&
                    after.st_size == before.st_size && after.st_mtim.tv_sec == before.st_mtim.tv_sec &&
                    after.st_mtim.tv_nsec == before.st_mtim.tv_nsec;
  if (!same) Fail(fileName, "changed while it was being read");
  bytes.resize(got);
  return bytes;
}

struct TMusicDecode::TStream {
  std::vector<uint8_t> Bytes;
  TMemorySource Source{};
  OggVorbis_File File{};
  bool FileOpen = false;
  // Every part has the first part's rate and channel count.
  bool Uniform = true;
  std::vector<char> Chunk;
  std::vector<int16_t> Ordered;  // a chunk in the output's speaker order
  ~TStream() {
    if (FileOpen) ov_clear(&File);
  }
};

TMusicDecode::TMusicDecode(std::vector<uint8_t> bytes, const std::string& fileName, double leadSeconds,
                           int backgroundNice)
    : Stream(std::make_unique<TStream>()), BackgroundNice(backgroundNice) {
  if (bytes.empty()) Fail(fileName, "is empty");
  TStream& stream = *Stream;
  stream.Bytes = std::move(bytes);
  const size_t size = stream.Bytes.size();
  stream.Source = {stream.Bytes.data(), size, 0, false, 0};
  const int opened = ov_open_callbacks(&stream.Source, &stream.File, nullptr, 0, MemoryCallbacks);
  if (opened != 0) Fail(fileName, OpenFailure(opened));
  stream.FileOpen = true;

  OggVorbis_File& file = stream.File;
  const vorbis_info& first = *ov_info(&file, 0);
  int64_t frames = 0;
  for (long link = 0; link < ov_streams(&file); ++link) {
    const vorbis_info& info = *ov_info(&file, static_cast<int>(link));
    // The header's field is 32 bits wide; the player takes the rate as an int.
    if (info.rate < 1 || info.rate > std::numeric_limits<int>::max()) Fail(fileName, "has a sample rate out of range");
    if (info.channels > MaxChannels)
      Fail(fileName, "has " + std::to_string(info.channels) + " channels; at most " + std::to_string(MaxChannels) +
                         " can be played");
    if (info.rate == first.rate && info.channels == first.channels) {
      frames += std::max<int64_t>(ov_pcm_total(&file, static_cast<int>(link)), 0);
      continue;
    }
    stream.Uniform = false;
    if (!MakeConverter(info, first.channels, static_cast<int>(first.rate)))
      Fail(fileName, "has a part in a layout that cannot be played (" + std::to_string(info.channels) +
                         " channels at " + std::to_string(info.rate) + " Hz)");
    const double declared = static_cast<double>(std::max<int64_t>(ov_pcm_total(&file, static_cast<int>(link)), 0));
    frames += static_cast<int64_t>(std::min(declared * static_cast<double>(first.rate) / static_cast<double>(info.rate),
                                            static_cast<double>(size) * MaxSamplesPerByte)) +
              1024;
  }
  const int channels = OutputChannels(first.channels);
  frames = std::min(frames, static_cast<int64_t>(size) * MaxSamplesPerByte / channels);
  // Having looked through a chain for its parts, libvorbisfile may go on
  // reading from the last part it looked at; the decode starts at the start.
  if (ov_streams(&file) > 1 && ov_raw_seek(&file, 0) != 0) Fail(fileName, "cannot be read from its start");
  try {
    Buffer.resize(static_cast<size_t>(frames) * static_cast<size_t>(channels));
    stream.Chunk.resize(ChunkBytes);
    stream.Ordered.resize(ChunkBytes / BytesPerSample * 2);
  } catch (const std::exception&) {
    Fail(fileName, "cannot be decoded: " + MemoryRanOutWords());
  }
  Published.Samples = Buffer.data();
  Published.Channels = channels;
  Published.SampleRate = static_cast<int>(first.rate);
  LeadFrames = static_cast<size_t>(std::max(leadSeconds, 0.0) * static_cast<double>(first.rate));
  try {
    Worker = std::thread(&TMusicDecode::Run, this);
  } catch (const std::system_error&) {
    Fail(fileName, "cannot be decoded (no thread can be started)");
  }
}

TMusicDecode::~TMusicDecode() {
  Stopping = true;
  if (Worker.joinable()) Worker.join();
}

void TMusicDecode::Run() {
  // Past opening and the seek to the start, ov_read only reads on.
  Stream->Source.GiveBackRead = true;
  OggVorbis_File* file = &Stream->File;
  const int channels = Published.Channels;
  const int rate = Published.SampleRate;
  const int64_t capacity = static_cast<int64_t>(Buffer.size()) / channels;
  const size_t frameBytes = static_cast<size_t>(channels) * BytesPerSample;
  int16_t* const buffer = Buffer.data();
  char* const chunk = Stream->Chunk.data();
  int64_t written = 0;
  THole hole;
  int link = -1;
  TConverter converter;
  bool background = LeadFrames == 0;
  if (background) LowerThreadPriority(BackgroundNice);

  const auto drain = [&] {
    const int64_t roomFrames = std::min<int64_t>(capacity - written, std::numeric_limits<int>::max() / frameBytes);
    const int room = static_cast<int>(roomFrames * static_cast<int64_t>(frameBytes));
    const int got = SDL_AudioStreamGet(converter.get(), buffer + written * channels, room);
    if (got > 0) written += got / static_cast<int>(frameBytes);
  };
  while (!Stopping.load(std::memory_order_relaxed) && written < capacity) {
    int section = 0;
    const long got = ov_read(file, chunk, static_cast<int>(ChunkBytes), 0, BytesPerSample, 1, &section);
    if (got == OV_HOLE) {
      if (!hole.Open() && Stream->Uniform) hole = {written, ov_pcm_tell(file)};
      continue;
    }
    if (got <= 0) break;
    const int partChannels = ov_info(file, section)->channels;
    const size_t samples = ToOutputOrder(reinterpret_cast<const int16_t*>(chunk), partChannels,
                                         static_cast<size_t>(got) / BytesPerSample / static_cast<size_t>(partChannels),
                                         Stream->Ordered.data());
    const char* const ordered = reinterpret_cast<const char*>(Stream->Ordered.data());
    const long orderedBytes = static_cast<long>(samples * BytesPerSample);
    if (section != link) {
      if (converter) {
        SDL_AudioStreamFlush(converter.get());
        drain();
      }
      link = section;
      const vorbis_info& info = *ov_info(file, link);
      converter.reset();
      if (OutputChannels(info.channels) != channels || info.rate != rate) {
        converter = MakeConverter(info, channels, rate);
        if (!converter) break;
      }
    }
    if (converter) {
      if (SDL_AudioStreamPut(converter.get(), ordered, static_cast<int>(orderedBytes)) != 0) break;
      drain();
    } else {
      const int64_t frames = std::min<int64_t>(orderedBytes / static_cast<long>(frameBytes), capacity - written);
      std::memcpy(buffer + written * channels, ordered, static_cast<size_t>(frames) * frameBytes);
      if (hole.Open()) {
        const int64_t placedEnd =
            PlaceRunAfterHole({buffer, channels, capacity}, hole, written + frames, ov_pcm_tell(file));
        if (placedEnd >= 0) {
          written = placedEnd;
          hole = {};
          Published.DecodedFrames.store(static_cast<size_t>(written), std::memory_order_release);
          continue;
        }
      }
      written += frames;
    }
    if (!hole.Open()) Published.DecodedFrames.store(static_cast<size_t>(written), std::memory_order_release);
    if (!background && written >= static_cast<int64_t>(LeadFrames)) {
      LowerThreadPriority(BackgroundNice);
      background = true;
    }
  }
  if (converter) {
    SDL_AudioStreamFlush(converter.get());
    drain();
  }
  // A run after a hole whose place never became known is kept where it is.
  Published.DecodedFrames.store(static_cast<size_t>(written), std::memory_order_release);
  Published.Finished.store(true, std::memory_order_release);
}

void TMusicDecode::WaitForLead() const {
  while (!Published.Finished.load(std::memory_order_acquire) &&
         Published.DecodedFrames.load(std::memory_order_acquire) < LeadFrames)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TMusic TMusicDecode::Finish() {
  if (Worker.joinable()) Worker.join();
  TMusic music;
  music.Channels = Published.Channels;
  music.SampleRate = Published.SampleRate;
  Buffer.resize(Published.DecodedFrames.load() * static_cast<size_t>(Published.Channels));
  music.Samples = std::move(Buffer);
  Published.Samples = nullptr;
  return music;
}

TMusic DecodeMusic(std::vector<uint8_t> bytes, const std::string& fileName) {
  return TMusicDecode(std::move(bytes), fileName).Finish();
}

TMusic DecodeMusicFile(const std::string& fileName) { return DecodeMusic(ReadMusicFile(fileName), fileName); }
