// Decoding an Ogg Vorbis file whole into 16-bit samples. The stream is cut
// at page boundaries into one part per core; each part is decoded on a
// thread of its own, over the same bytes, straight into its slice of the
// one sample buffer, and the result is the same, sample for sample, as one
// decode from the start. Cuts are made only where the stream is intact up
// to them: a damaged stream is cut before its first damage, or not at all.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

// Leaves new elements uninitialised: the decoder fills every sample it
// keeps, and zeroing the buffer first would fault in every page on one
// thread before the workers start.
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

struct TMusic {
  TSampleBuffer Samples;  // interleaved
  int Channels = 0;
  int SampleRate = 0;
};

struct TDecodeSettings {
  int Parts = 0;  // 0: one per core
  // Added to the workers' niceness so that a decode in the background
  // yields to the main thread; the first part's worker keeps its priority
  // for the lead, the seconds from the start that a player waits for.
  int BackgroundNice = 0;
  double LeadSeconds = 0;
};

// A decode running on worker threads. Damage inside the stream is not
// fatal: what decodes is kept, a hole becomes silence of its own length so
// that the rest stays in time, and a truncated stream ends where its last
// whole page ends.
class TMusicDecode {
 public:
  // Raises std::runtime_error naming the file and the reason when the bytes
  // are not Ogg Vorbis; otherwise the workers are running on return. The
  // bytes must stay until Finished().
  TMusicDecode(const uint8_t* data, size_t size, const std::string& fileName,
               const TDecodeSettings& settings = {});
  // Maps the file and starts decoding it; the mapping ends with the decode.
  static std::unique_ptr<TMusicDecode> StartFile(const std::string& fileName, const TDecodeSettings& settings = {});
  ~TMusicDecode();  // waits for the workers
  TMusicDecode(const TMusicDecode&) = delete;
  TMusicDecode& operator=(const TMusicDecode&) = delete;

  int Channels() const { return ChannelCount; }
  int SampleRate() const { return Rate; }
  const int16_t* Samples() const { return Buffer.data(); }
  // How many parts the stream was cut into.
  size_t PartCount() const { return Parts.size(); }

  struct TReady {
    size_t Count;  // samples from the position on that are decoded for good
    bool End;      // the music ends at the position
  };
  // Safe from any thread while the workers run.
  TReady Ready(size_t position) const;
  // Blocks until the lead is decoded, or the music ends before it.
  void WaitForLead() const;
  bool Finished() const { return RunningWorkers.load(std::memory_order_acquire) == 0; }
  // Waits for the workers and hands the music over.
  TMusic Finish();

 private:
  struct TMapping;
  struct TPart;

  void Open(const uint8_t* data, size_t size, const std::string& fileName, const TDecodeSettings& settings);
  void Decode(size_t index);
  void DecodeRange(size_t index);
  void EndWorker();

  std::unique_ptr<TMapping> Mapping;
  const uint8_t* Data = nullptr;
  size_t Size = 0;
  int ChannelCount = 0;
  int Rate = 0;
  TDecodeSettings Settings;
  int64_t LeadFrames = 0;
  TSampleBuffer Buffer;
  std::vector<std::unique_ptr<TPart>> Parts;
  std::atomic<int> RunningWorkers{0};
  std::atomic<size_t> Length{0};
  mutable std::mutex Lock;
  mutable std::condition_variable Changed;

  TMusicDecode() = default;
};

// Decodes whole before returning; raises like TMusicDecode.
TMusic DecodeMusicFile(const std::string& fileName, const TDecodeSettings& settings = {});
TMusic DecodeMusic(const uint8_t* data, size_t size, const std::string& fileName,
                   const TDecodeSettings& settings = {});
