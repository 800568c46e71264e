/*
 * Encodes interleaved 16-bit samples into an Ogg Vorbis stream held in memory, and can write that
 * stream to a file. The encoder is set to VBR at the requested quality. The three header packets
 * are flushed onto pages of their own, then audio goes in as chunks of up to 4096 frames. Each
 * chunk is analysed into blocks, the blocks into packets, and the packets into pages appended to
 * the string. An empty write marks the end of input, and the loop stops once a page carries the
 * end-of-stream flag.
 */
#include "tools/soundtrack/vorbis_writer.h"

#include <vorbis/vorbisenc.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace {

void AppendPage(std::string& out, const ogg_page& page) {
  out.append(reinterpret_cast<const char*>(page.header), page.header_len);
  out.append(reinterpret_cast<const char*>(page.body), page.body_len);
}

}  // namespace

std::string EncodeOggVorbis(const std::vector<int16_t>& samples, const TVorbisSettings& settings) {
  vorbis_info info;
  vorbis_info_init(&info);
  // Only info exists at this point, so it is the only thing cleared before throwing.
  if (vorbis_encode_init_vbr(&info, settings.Channels, settings.SampleRate, settings.Quality) != 0) {
    vorbis_info_clear(&info);
    throw std::runtime_error("the Vorbis encoder refuses these settings\n");
  }
  vorbis_comment comment;
  vorbis_comment_init(&comment);
  for (const std::string& entry : settings.Comments) vorbis_comment_add(&comment, entry.c_str());

  vorbis_dsp_state dsp;
  vorbis_block block;
  vorbis_analysis_init(&dsp, &info);
  vorbis_block_init(&dsp, &block);
  ogg_stream_state stream;
  ogg_stream_init(&stream, settings.SerialNumber);

  std::string out;
  ogg_page page;
  ogg_packet packet;
  {
    ogg_packet header, headerComment, headerCode;
    vorbis_analysis_headerout(&dsp, &comment, &header, &headerComment, &headerCode);
    ogg_stream_packetin(&stream, &header);
    ogg_stream_packetin(&stream, &headerComment);
    ogg_stream_packetin(&stream, &headerCode);
    // The audio starts on a page of its own, as decoders expect.
    while (ogg_stream_flush(&stream, &page) != 0) AppendPage(out, page);
  }

  const size_t channels = static_cast<size_t>(settings.Channels);
  // A trailing incomplete frame is dropped by the integer division.
  const size_t frames = samples.size() / channels;
  constexpr size_t Chunk = 4096;
  size_t done = 0;
  bool ended = false;
  while (!ended) {
    const size_t count = std::min(Chunk, frames - done);
    // A write of zero frames tells the encoder the input is over, so it drains its last blocks and
    // marks the final page end-of-stream.
    if (count == 0) {
      vorbis_analysis_wrote(&dsp, 0);
    } else {
      float** buffer = vorbis_analysis_buffer(&dsp, static_cast<int>(count));
      for (size_t i = 0; i < count; ++i)
        for (size_t c = 0; c < channels; ++c) buffer[c][i] = samples[(done + i) * channels + c] / 32768.0f;
      vorbis_analysis_wrote(&dsp, static_cast<int>(count));
      done += count;
    }
    while (vorbis_analysis_blockout(&dsp, &block) == 1) {
      vorbis_analysis(&block, nullptr);
      vorbis_bitrate_addblock(&block);
      while (vorbis_bitrate_flushpacket(&dsp, &packet) != 0) {
        ogg_stream_packetin(&stream, &packet);
        while (ogg_stream_pageout(&stream, &page) != 0) {
          AppendPage(out, page);
          if (ogg_page_eos(&page)) ended = true;
        }
      }
    }
  }

  ogg_stream_clear(&stream);
  vorbis_block_clear(&block);
  vorbis_dsp_clear(&dsp);
  vorbis_comment_clear(&comment);
  vorbis_info_clear(&info);
  return out;
}

// The whole stream is encoded before the file is opened, so an encoder error leaves no file. A
// short write or a failed close removes the partial file.
void WriteOggVorbis(const std::string& path, const std::vector<int16_t>& samples, const TVorbisSettings& settings) {
  const std::string bytes = EncodeOggVorbis(samples, settings);
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) throw std::runtime_error(path + ": cannot be written\n");
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  if (std::fclose(file) != 0 || !written) {
    std::remove(path.c_str());
    throw std::runtime_error(path + ": cannot be written\n");
  }
}
