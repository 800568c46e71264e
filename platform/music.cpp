// Ogg Vorbis decoding with libvorbisfile, from the file's bytes in memory,
// in parts on worker threads. Each part has its own OggVorbis_File over the
// same bytes and starts with ov_raw_seek to a cut: a page whose first
// packet is decoded only for the overlap-add with the next, so the first
// sample of a part is the one a decode from the start gives there.
// FindCuts says where that holds.
#include "platform/music.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ogg/ogg.h>
#include <unistd.h>
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace {

struct TMemorySource {
  const uint8_t* Data;
  size_t Size;
  size_t Position;
};

size_t ReadMemory(void* buffer, size_t size, size_t count, void* source) {
  auto* memory = static_cast<TMemorySource*>(source);
  const size_t wanted = size * count;
  const size_t available = memory->Size - memory->Position;
  const size_t taken = std::min(wanted, available);
  std::memcpy(buffer, memory->Data + memory->Position, taken);
  memory->Position += taken;
  return size == 0 ? 0 : taken / size;
}

int SeekMemory(void* source, ogg_int64_t offset, int whence) {
  auto* memory = static_cast<TMemorySource*>(source);
  ogg_int64_t base = 0;
  if (whence == SEEK_CUR) base = static_cast<ogg_int64_t>(memory->Position);
  if (whence == SEEK_END) base = static_cast<ogg_int64_t>(memory->Size);
  const ogg_int64_t target = base + offset;
  if (target < 0 || target > static_cast<ogg_int64_t>(memory->Size)) return -1;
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
// Fewer frames than this in a part are not worth a thread.
constexpr int64_t MinFramesPerPart = 1 << 16;

constexpr int SeekPending = 0;
constexpr int SeekDone = 1;
constexpr int SeekFailed = -1;

// A page boundary where a part may start, and the frame that a decode
// started there with ov_raw_seek gives first.
struct TCut {
  size_t Offset;
  int64_t Start;
};

// The cuts, one at or after each of the offsets asked for (ascending) where
// there is one. A part that starts at a cut must give what the decode from
// the start gives there, sample for sample and at the same frame; so the
// stream is read from the start as libvorbisfile reads it (libogg's pages
// and packets, each audio packet's header checked as libvorbis checks it),
// and cuts are made only while everything read so far is regular: one
// logical stream, its pages whole, adjacent and numbered in sequence,
// audio from the page after the headers on, every packet decodable, and
// every granule position equal to the frames the packets before it give. There the decode from the start has written
// exactly as many frames as the granule positions count, and a part that
// raw-seeks to the cut sees the same packets. Past the first irregularity
// (a hole, a lost or undecodable packet, a granule position that does not
// add up, a second stream) no cut is made: what follows is decoded by the
// part before, as a decode from the start would.
//
// A cut is at a page on which a packet starts and ends, after the first
// audio packet, and not on the page that ends the stream. ov_raw_seek
// there decodes that packet only to overlap it with the next, and gives
// its first frame where the packet's own output ends.
std::vector<TCut> FindCuts(const uint8_t* data, size_t size, int serial, const std::vector<size_t>& wanted) {
  constexpr int HeaderPackets = 3;
  std::vector<TCut> cuts;
  ogg_sync_state sync;
  ogg_stream_state stream;
  ogg_sync_init(&sync);
  ogg_stream_init(&stream, serial);
  // A decoder of its own, from the headers read here: when libvorbis fails
  // to set one up, it leaves the vorbis_info it was given half made, and
  // the file's own must stay as libvorbisfile left it.
  vorbis_info info;
  vorbis_comment comment;
  vorbis_dsp_state dsp;
  vorbis_block block;
  vorbis_info_init(&info);
  vorbis_comment_init(&comment);
  bool decoderReady = false;

  size_t fed = 0;
  size_t offset = 0;  // of the next page
  long sequence = 0;
  bool packetOpen = false;  // the last page ended inside a packet
  bool ended = false;       // the last page ended the stream
  int headers = 0;
  long previousBlock = 0;  // 0 before the first audio packet
  int64_t frames = 0;      // after the packets read so far
  bool regular = true;
  size_t next = 0;  // the offset asked for that the next cut is for
  while (regular && next < wanted.size()) {
    ogg_page page;
    const long result = ogg_sync_pageseek(&sync, &page);
    if (result == 0) {
      if (fed >= size) break;
      const size_t chunk = std::min<size_t>(size - fed, 1 << 16);
      std::memcpy(ogg_sync_buffer(&sync, static_cast<long>(chunk)), data + fed, chunk);
      ogg_sync_wrote(&sync, static_cast<long>(chunk));
      fed += chunk;
      continue;
    }
    if (result < 0) break;  // bytes that are no page
    const size_t pageOffset = offset;
    offset += static_cast<size_t>(result);
    const int segments = page.header[26];
    if (ended || segments == 0 || ogg_page_serialno(&page) != serial || ogg_page_pageno(&page) != sequence ||
        (ogg_page_bos(&page) != 0) != (sequence == 0) || (ogg_page_continued(&page) != 0) != packetOpen)
      break;
    ++sequence;
    packetOpen = page.header[27 + segments - 1] == 255;
    ended = ogg_page_eos(&page) != 0;
    const bool candidate = pageOffset >= wanted[next] && !ogg_page_continued(&page) && previousBlock != 0 &&
                           !ended && ogg_page_granulepos(&page) >= 0;
    int64_t start = -1;
    bool headerPage = false;
    ogg_stream_pagein(&stream, &page);
    ogg_packet packet;
    int got;
    while (regular && (got = ogg_stream_packetout(&stream, &packet)) != 0) {
      if (got < 0) {
        regular = false;
        break;
      }
      if (headers < HeaderPackets) {
        regular = vorbis_synthesis_headerin(&info, &comment, &packet) == 0;
        if (regular && ++headers == HeaderPackets) {
          regular = decoderReady = vorbis_synthesis_init(&dsp, &info) == 0;
          if (decoderReady) vorbis_block_init(&dsp, &block);
        }
        headerPage = true;
        continue;
      }
      // libvorbisfile starts decoding at the page after the headers and
      // drops audio packets that share a page with them.
      if (headerPage || vorbis_synthesis_trackonly(&block, &packet) != 0) {
        regular = false;
        break;
      }
      const long blockSize = vorbis_info_blocksize(&info, block.W);
      if (previousBlock != 0) frames += (previousBlock + blockSize) / 4;
      previousBlock = blockSize;
      if (start < 0) start = frames;
      if (packet.granulepos >= 0 && packet.granulepos != frames) regular = false;
    }
    if (regular && candidate && start >= 0) {
      cuts.push_back({pageOffset, start});
      while (next < wanted.size() && wanted[next] <= pageOffset) ++next;
    }
  }
  if (decoderReady) {
    vorbis_block_clear(&block);
    vorbis_dsp_clear(&dsp);
  }
  vorbis_comment_clear(&comment);
  vorbis_info_clear(&info);
  ogg_stream_clear(&stream);
  ogg_sync_clear(&sync);
  return cuts;
}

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

}  // namespace

struct TMusicDecode::TMapping {
  void* Address;
  size_t Size;
  ~TMapping() { munmap(Address, Size); }
};

// Part i decodes the frames [Start, End) into the buffer, from the page at
// Offset on. When the next part cannot seek to its start, this part takes
// its range over.
struct TMusicDecode::TPart {
  size_t Offset = 0;
  int64_t Start = 0;
  std::atomic<int64_t> End{0};
  std::atomic<int64_t> Settled{0};  // [Start, Settled) is decoded for good
  std::atomic<int> Seek{SeekPending};
  std::atomic<bool> Done{false};
  int64_t Reached = 0;
  TMemorySource Source{};
  OggVorbis_File File{};
  bool FileOpen = false;
  std::thread Worker;
};

TMusicDecode::TMusicDecode(const uint8_t* data, size_t size, const std::string& fileName,
                           const TDecodeSettings& settings) {
  Open(data, size, fileName, settings);
}

std::unique_ptr<TMusicDecode> TMusicDecode::StartFile(const std::string& fileName, const TDecodeSettings& settings) {
  // Without O_NONBLOCK a FIFO in the music's place would wait for a writer.
  const int descriptor = open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (descriptor < 0) Fail(fileName, std::string("cannot be opened (") + std::strerror(errno) + ")");
  struct stat status;
  if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
    const bool directory = S_ISDIR(status.st_mode);
    close(descriptor);
    Fail(fileName, directory ? "is a directory, not an Ogg Vorbis file" : "is not a regular file");
  }
  const size_t size = static_cast<size_t>(status.st_size);
  if (size == 0) {
    close(descriptor);
    Fail(fileName, "is empty");
  }
  void* address = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, descriptor, 0);
  close(descriptor);
  if (address == MAP_FAILED) Fail(fileName, std::string("cannot be read (") + std::strerror(errno) + ")");
  std::unique_ptr<TMusicDecode> decode(new TMusicDecode);
  decode->Mapping.reset(new TMapping{address, size});
  decode->Open(static_cast<const uint8_t*>(address), size, fileName, settings);
  return decode;
}

void TMusicDecode::Open(const uint8_t* data, size_t size, const std::string& fileName,
                        const TDecodeSettings& settings) {
  if (size == 0) Fail(fileName, "is empty");
  Data = data;
  Size = size;
  Settings = settings;

  auto first = std::make_unique<TPart>();
  first->Source = {data, size, 0};
  const int opened = ov_open_callbacks(&first->Source, &first->File, nullptr, 0, MemoryCallbacks);
  if (opened != 0) Fail(fileName, OpenFailure(opened));
  first->FileOpen = true;
  OggVorbis_File& file = first->File;
  const vorbis_info* info = ov_info(&file, -1);
  // The header's field is 32 bits wide; the player takes the rate as an int.
  if (info->rate < 1 || info->rate > std::numeric_limits<int>::max()) {
    ov_clear(&file);
    Fail(fileName, "has a sample rate out of range");
  }
  ChannelCount = info->channels;
  Rate = static_cast<int>(info->rate);
  LeadFrames = static_cast<int64_t>(settings.LeadSeconds * Rate);
  const int64_t declared = std::max<int64_t>(ov_pcm_total(&file, -1), 0);
  const int64_t frames = std::min(declared, static_cast<int64_t>(size) * MaxSamplesPerByte / ChannelCount);
  try {
    Buffer.resize(static_cast<size_t>(frames) * ChannelCount);
  } catch (const std::exception&) {
    ov_clear(&file);
    Fail(fileName, "is too long to be held in memory");
  }

  // Cuts at or after offsets spread evenly over the bytes, so that every
  // part has about as much to decode. Chained streams are decoded whole.
  int parts = settings.Parts > 0 ? settings.Parts : static_cast<int>(std::thread::hardware_concurrency());
  parts = static_cast<int>(std::clamp<int64_t>(std::min<int64_t>(parts, frames / MinFramesPerPart), 1, 64));
  if (ov_streams(&file) != 1) parts = 1;
  std::vector<size_t> wanted;
  for (int i = 1; i < parts; ++i) wanted.push_back(size / static_cast<size_t>(parts) * static_cast<size_t>(i));
  std::vector<TCut> cuts{{0, 0}};
  for (const TCut& cut : FindCuts(data, size, ov_serialnumber(&file, -1), wanted))
    if (cut.Start > cuts.back().Start && cut.Start < frames) cuts.push_back(cut);

  Parts.push_back(std::move(first));
  for (size_t i = 1; i < cuts.size(); ++i) Parts.push_back(std::make_unique<TPart>());
  for (size_t i = 0; i < Parts.size(); ++i) {
    TPart& part = *Parts[i];
    part.Offset = cuts[i].Offset;
    part.Start = cuts[i].Start;
    part.End = i + 1 < cuts.size() ? cuts[i + 1].Start : frames;
    part.Settled = part.Start;
    part.Reached = part.Start;
  }
  Parts[0]->Seek = SeekDone;
  RunningWorkers = static_cast<int>(Parts.size());
  for (size_t i = 0; i < Parts.size(); ++i) {
    try {
      Parts[i]->Worker = std::thread(&TMusicDecode::Decode, this, i);
    } catch (const std::system_error&) {
      if (i == 0) {
        if (Parts[0]->FileOpen) ov_clear(&Parts[0]->File);
        Fail(fileName, "cannot be decoded (no thread can be started)");
      }
      // The part before takes this range over.
      {
        std::lock_guard<std::mutex> guard(Lock);
        Parts[i]->Seek = SeekFailed;
      }
      Parts[i]->Done = true;
      EndWorker();
    }
  }
}

TMusicDecode::~TMusicDecode() {
  for (auto& part : Parts)
    if (part->Worker.joinable()) part->Worker.join();
}

void TMusicDecode::Decode(size_t index) {
  if (index > 0 || LeadFrames <= 0) LowerThreadPriority(Settings.BackgroundNice);
  TPart& part = *Parts[index];
  if (index > 0) {
    part.Source = {Data, Size, 0};
    part.FileOpen = ov_open_callbacks(&part.Source, &part.File, nullptr, 0, MemoryCallbacks) == 0;
    const bool seeked = part.FileOpen && ov_raw_seek(&part.File, static_cast<ogg_int64_t>(part.Offset)) == 0 &&
                        ov_pcm_tell(&part.File) == part.Start;
    {
      std::lock_guard<std::mutex> guard(Lock);
      part.Seek = seeked ? SeekDone : SeekFailed;
    }
    Changed.notify_all();
  }
  if (part.Seek == SeekDone) DecodeRange(index);
  if (part.FileOpen) ov_clear(&part.File);
  part.FileOpen = false;
  part.Done.store(true, std::memory_order_release);
  EndWorker();
}

void TMusicDecode::DecodeRange(size_t index) {
  TPart& part = *Parts[index];
  OggVorbis_File* file = &part.File;
  const int channels = ChannelCount;
  int16_t* const buffer = Buffer.data();
  int64_t written = part.Start;
  int64_t end = part.End;
  int64_t holeStart = -1;  // where a hole began whose length is not known yet
  int64_t holeTell = 0;    // libvorbisfile's position then
  size_t next = index + 1;
  bool foreground = index == 0 && LeadFrames > 0;
  int section = 0;
  for (;;) {
    if (written >= end) {
      if (next >= Parts.size()) break;
      std::unique_lock<std::mutex> guard(Lock);
      Changed.wait(guard, [&] { return Parts[next]->Seek != SeekPending; });
      if (Parts[next]->Seek == SeekDone) break;
      end = Parts[next]->End;
      part.End = end;
      ++next;
      continue;
    }
    const size_t room = static_cast<size_t>(end - written) * channels * sizeof(int16_t);
    const long got = ov_read(file, reinterpret_cast<char*>(buffer + written * channels),
                             static_cast<int>(std::min<size_t>(room, 1 << 20)), 0, 2, 1, &section);
    if (got == OV_HOLE) {
      if (holeStart < 0) {
        holeStart = written;
        holeTell = ov_pcm_tell(file);
      }
      continue;
    }
    if (got <= 0) break;
    if (ov_info(file, section)->channels != channels) break;
    const int64_t frames = got / static_cast<long>(channels * sizeof(int16_t));
    if (holeStart >= 0) {
      // The packets after a hole count on from where libvorbisfile was
      // before it until a granule position says where they belong: then
      // the run decoded since the hole moves there, and silence fills the
      // gap. That position need not be the frames written so far, as a
      // packet lost earlier in a page leaves it ahead of them.
      const int64_t runLength = written + frames - holeStart;
      // Bounded so that a forged granule position cannot overflow the sums.
      const int64_t runEnd = std::clamp(ov_pcm_tell(file), std::numeric_limits<int64_t>::min() / 2,
                                        std::numeric_limits<int64_t>::max() / 2);
      const int64_t runStart = runEnd - runLength;
      if (runStart != holeTell) {
        const int64_t gapEnd = std::clamp(runStart, holeStart, end);
        const int64_t copyEnd = std::clamp(runEnd, gapEnd, end);
        if (copyEnd > gapEnd)
          std::memmove(buffer + gapEnd * channels, buffer + (holeStart + gapEnd - runStart) * channels,
                       static_cast<size_t>(copyEnd - gapEnd) * channels * sizeof(int16_t));
        std::fill(buffer + holeStart * channels, buffer + gapEnd * channels, int16_t{0});
        written = copyEnd;
        holeStart = -1;
        part.Settled.store(written, std::memory_order_release);
        continue;
      }
    }
    written += frames;
    if (holeStart < 0) part.Settled.store(written, std::memory_order_release);
    if (foreground && written >= LeadFrames) {
      LowerThreadPriority(Settings.BackgroundNice);
      foreground = false;
    }
  }
  part.Reached = written;
  part.Settled.store(written, std::memory_order_release);
}

void TMusicDecode::EndWorker() {
  if (RunningWorkers.fetch_sub(1, std::memory_order_acq_rel) != 1) {
    Changed.notify_all();
    return;
  }
  // The last one out: the music ends where the first part that stopped
  // short stopped, as a decode from the start would have.
  int64_t length = 0;
  for (const auto& part : Parts) {
    if (part->Seek == SeekFailed) continue;
    length = part->Reached;
    if (part->Reached < part->End) break;
  }
  Mapping.reset();
  {
    std::lock_guard<std::mutex> guard(Lock);
    Length = static_cast<size_t>(length) * ChannelCount;
  }
  Changed.notify_all();
}

TMusicDecode::TReady TMusicDecode::Ready(size_t position) const {
  const auto frame = static_cast<int64_t>(position / std::max(ChannelCount, 1));
  const TPart* owner = Parts.front().get();
  for (const auto& part : Parts)
    if (part->Start <= frame && part->Seek.load(std::memory_order_acquire) != SeekFailed) owner = part.get();
  const bool done = owner->Done.load(std::memory_order_acquire);
  const int64_t settled = owner->Settled.load(std::memory_order_acquire);
  const size_t settledSamples = static_cast<size_t>(settled) * ChannelCount;
  if (settledSamples > position) return {settledSamples - position, false};
  return {0, done};
}

void TMusicDecode::WaitForLead() const {
  const size_t count = static_cast<size_t>(LeadFrames) * ChannelCount;
  size_t position = 0;
  std::unique_lock<std::mutex> guard(Lock);
  while (position < count) {
    const TReady ready = Ready(position);
    if (ready.End) return;
    if (ready.Count > 0) {
      position += ready.Count;
      continue;
    }
    // Progress is published without the lock: look again shortly.
    Changed.wait_for(guard, std::chrono::milliseconds(1));
  }
}

TMusic TMusicDecode::Finish() {
  for (auto& part : Parts)
    if (part->Worker.joinable()) part->Worker.join();
  TMusic music;
  music.Channels = ChannelCount;
  music.SampleRate = Rate;
  Buffer.resize(Length);
  music.Samples = std::move(Buffer);
  return music;
}

TMusic DecodeMusic(const uint8_t* data, size_t size, const std::string& fileName, const TDecodeSettings& settings) {
  return TMusicDecode(data, size, fileName, settings).Finish();
}

TMusic DecodeMusicFile(const std::string& fileName, const TDecodeSettings& settings) {
  return TMusicDecode::StartFile(fileName, settings)->Finish();
}
