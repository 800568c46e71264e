// Decoding an Ogg Vorbis file whole into 16-bit samples: the file's bytes
// are read into memory once, and one background thread decodes them in
// order into the one sample buffer, publishing how far it has come and
// giving the bytes' pages back as it reads past them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Leaves new elements uninitialised: the decoder fills every sample it
// keeps, and a bound taken from a damaged header must not fault in pages
// that are never written.
template <typename T>
struct TUninitialisedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = TUninitialisedAllocator<U>;
  };
  TUninitialisedAllocator() = default;
  template <typename U>
  TUninitialisedAllocator(const TUninitialisedAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* place) noexcept {
    ::new (static_cast<void*>(place)) U;
  }
  template <typename U, typename... Args>
  void construct(U* place, Args&&... args) {
    ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
  }
};

using TSampleBuffer = std::vector<int16_t, TUninitialisedAllocator<int16_t>>;

// What a decode has published so far: interleaved frames, of which the
// first DecodedFrames are final. Readable from any thread while the
// decode runs; Finished turns true once DecodedFrames is the length.
struct TDecodedMusic {
  const int16_t* Samples = nullptr;
  int Channels = 0;
  int SampleRate = 0;
  std::atomic<size_t> DecodedFrames{0};
  std::atomic<bool> Finished{false};
};

struct TMusic {
  TSampleBuffer Samples;  // interleaved
  int Channels = 0;
  int SampleRate = 0;
};

// Reads the whole file; raises std::runtime_error naming the file and the
// reason when it cannot be read, is no regular file, or changes while it
// is read.
std::vector<uint8_t> ReadMusicFile(const std::string& fileName);

// A decode running on a background thread. Every part of a chained file
// comes out in the first part's rate and channel count, in SDL's speaker
// order. Damage inside the stream is not fatal: what decodes is kept, a
// hole becomes silence of its own length so that the rest stays in time,
// and a truncated stream ends where its last whole page ends.
class TMusicDecode {
 public:
  // Raises std::runtime_error naming the file and the reason when the
  // bytes are no Ogg Vorbis that can be played; otherwise the decode is
  // running on return. backgroundNice is added to the decoder's niceness
  // once the first leadSeconds are decoded.
  TMusicDecode(std::vector<uint8_t> bytes, const std::string& fileName, double leadSeconds = 0, int backgroundNice = 0);
  ~TMusicDecode();  // stops the decode
  TMusicDecode(const TMusicDecode&) = delete;
  TMusicDecode& operator=(const TMusicDecode&) = delete;

  const TDecodedMusic& Decoded() const { return Published; }
  // Blocks until the lead is decoded, or the music ends before it.
  void WaitForLead() const;
  // Waits for the decode to end and hands the music over.
  TMusic Finish();

 private:
  struct TStream;

  void Run();

  std::unique_ptr<TStream> Stream;
  TSampleBuffer Buffer;
  TDecodedMusic Published;
  size_t LeadFrames = 0;
  int BackgroundNice = 0;
  std::atomic<bool> Stopping{false};
  std::thread Worker;
};

// The channels the music comes out in: SDL's layouts, in SDL's speaker
// order, for a file of 1 to 8 Vorbis channels (3 and 5 widen to 6).
int OutputChannels(int vorbisChannels);
// Interleaved frames from Vorbis speaker order to SDL's; returns the
// samples written to to, which has room for frames x OutputChannels.
size_t ToOutputOrder(const int16_t* from, int channels, size_t frames, int16_t* to);

// Decodes whole before returning; raises like TMusicDecode.
TMusic DecodeMusic(std::vector<uint8_t> bytes, const std::string& fileName);
TMusic DecodeMusicFile(const std::string& fileName);
