// Ogg Vorbis decoding with libvorbisfile, from the file's bytes in memory.
#include "platform/music.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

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

}  // namespace

TMusic DecodeMusic(const uint8_t* data, size_t size, const std::string& fileName) {
  if (size == 0) Fail(fileName, "is empty");
  TMemorySource source{data, size, 0};
  OggVorbis_File file;
  const int opened = ov_open_callbacks(&source, &file, nullptr, 0, MemoryCallbacks);
  if (opened != 0) Fail(fileName, OpenFailure(opened));

  TMusic music;
  const vorbis_info* info = ov_info(&file, -1);
  music.Channels = info->channels;
  music.SampleRate = static_cast<int>(info->rate);
  const ogg_int64_t frames = ov_pcm_total(&file, -1);
  if (frames > 0) music.Samples.resize(static_cast<size_t>(frames) * music.Channels);

  size_t written = 0;
  int section = 0;
  for (;;) {
    // The length in the last page is usually exact; grow only past it.
    if (written == music.Samples.size()) music.Samples.resize(music.Samples.size() + 65536);
    const size_t room = (music.Samples.size() - written) * sizeof(int16_t);
    const long got = ov_read(&file, reinterpret_cast<char*>(music.Samples.data() + written),
                             static_cast<int>(std::min<size_t>(room, 1 << 20)), 0, 2, 1, &section);
    if (got == 0) break;
    if (got == OV_HOLE) {
      // Keep the rest in time: the lost stretch becomes silence.
      const ogg_int64_t next = ov_pcm_tell(&file);
      const size_t position = next > 0 ? static_cast<size_t>(next) * music.Channels : written;
      if (position > written) {
        if (position > music.Samples.size()) music.Samples.resize(position);
        std::fill(music.Samples.begin() + written, music.Samples.begin() + position, 0);
        written = position;
      }
      continue;
    }
    if (got < 0) break;
    if (ov_info(&file, section)->channels != music.Channels) break;
    written += static_cast<size_t>(got) / sizeof(int16_t);
  }
  ov_clear(&file);
  music.Samples.resize(written);
  return music;
}

TMusic DecodeMusicFile(const std::string& fileName) {
  const int descriptor = open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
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
  void* mapping = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, descriptor, 0);
  close(descriptor);
  if (mapping == MAP_FAILED) Fail(fileName, std::string("cannot be read (") + std::strerror(errno) + ")");
  try {
    TMusic music = DecodeMusic(static_cast<const uint8_t*>(mapping), size, fileName);
    munmap(mapping, size);
    return music;
  } catch (...) {
    munmap(mapping, size);
    throw;
  }
}
