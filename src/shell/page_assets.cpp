/*
 * Serves page files from brotli-compressed bytes linked into the binary. find_page_asset() maps
 * "/" to the index, fetches the compressed bytes for the path, decompresses them whole and names
 * the MIME type from the extension. Each call decompresses anew; nothing is cached.
 */
#include "shell/page_assets.h"

#include <brotli/decode.h>

#include <array>
#include <memory>
#include <span>

namespace vobrent::shell {

namespace detail {
// Defined in the source generated from web/ at build time.
std::optional<std::span<const unsigned char>> compressed_page_asset(std::string_view path);
}  // namespace detail

namespace {

struct MimeByExtension {
  std::string_view extension;
  std::string_view mime_type;
};

// Matched as suffixes in table order, and case-sensitively, so "LOGO.PNG" falls through to
// application/octet-stream.
constexpr MimeByExtension kMimeTypes[] = {
    {".html", "text/html"},        {".js", "text/javascript"}, {".mjs", "text/javascript"},
    {".css", "text/css"},          {".svg", "image/svg+xml"},  {".png", "image/png"},
    {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},    {".gif", "image/gif"},
    {".webp", "image/webp"},       {".ico", "image/x-icon"},   {".json", "application/json"},
    {".woff2", "font/woff2"},      {".woff", "font/woff"},     {".txt", "text/plain"},
    {".wasm", "application/wasm"},
};

std::string mime_type_for(std::string_view path) {
  for (const auto& m : kMimeTypes) {
    if (path.ends_with(m.extension)) return std::string(m.mime_type);
  }
  return "application/octet-stream";
}

// None when the bytes are not one complete brotli stream.
std::optional<std::string> decompress(std::span<const unsigned char> input) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;

  std::string out;
  // Output is produced 64 KiB per pass. E.g. a 150 KiB asset takes three passes, and the first two
  // end with NEEDS_MORE_OUTPUT.
  std::array<uint8_t, 64 * 1024> chunk;
  size_t available_in = input.size();
  const uint8_t* next_in = input.data();
  while (true) {
    size_t available_out = chunk.size();
    uint8_t* next_out = chunk.data();
    BrotliDecoderResult r = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                                          &available_out, &next_out, nullptr);
    // Appended before the result is checked, so the last, partly filled chunk is kept on success.
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) return out;
    // Needing more input means the stream is truncated: all of it was given at once.
    if (r != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) return std::nullopt;
  }
}

}  // namespace

std::optional<PageAsset> find_page_asset(std::string_view path) {
  // Rewritten before lookup, so the MIME type comes from ".html".
  if (path == "/") path = "/index.html";
  auto compressed = detail::compressed_page_asset(path);
  if (!compressed) return std::nullopt;
  auto body = decompress(*compressed);
  // Corrupt embedded bytes are reported like an unknown path, which the scheme handler answers
  // with 404.
  if (!body) return std::nullopt;
  return PageAsset{mime_type_for(path), std::move(*body)};
}

}  // namespace vobrent::shell
