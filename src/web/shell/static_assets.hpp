// Packaged, versioned and uploaded assets: the files of the public folder
// under /assets and /assets-v/<version> (each also under /home), the
// uploaded logos under /runtime-assets/logos, and the catch-all that serves
// a public file by any path. Small files come from a per-process memo, large
// ones are streamed with byte ranges; a newer ".gz" sibling is sent to a
// client that accepts gzip.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http_router.hpp"

namespace quorvel::web {

// Whether the path names a public asset (the outer middleware lets these
// pass untouched): a packaged or versioned asset with an allowed suffix, or
// an uploaded logo with a logo suffix.
bool _is_public_asset_request(std::string_view path);

// Whether `request` is one the catch-all answers with a public file: a GET
// of a path with an allowed suffix that no earlier route of `router` serves
// and that leads to a file of the public folder. It passes the outer layers
// untouched, as a public asset does, and is answered on the I/O thread.
bool _is_public_file_request(const http::Request& request, const http::Router& router);

// GET/HEAD of a packaged asset; common::HttpError 404 "Arquivo nao encontrado."
// (or "Arquivo não encontrado." for a path outside the public folder).
http::Response packaged_asset(const http::Request& request, const std::string& asset_path);
// GET/HEAD of an uploaded logo; common::HttpError 404 "Arquivo nao encontrado.".
http::Response runtime_logo_asset(const http::Request& request, const std::string& asset_name);
// The catch-all: a public file by its path for GET, else common::HttpError 404
// "Recurso não encontrado.".
http::Response legacy_fallback(const http::Request& request, const std::string& asset_path);

namespace detail {

// Files up to this size are answered from memory; larger ones are streamed.
inline constexpr std::uintmax_t MEMORY_STATIC_MAX_BYTES = 4194304;
// Largest file read from disk on the server's I/O thread; a larger one not in
// memory yet is read on a worker.
inline constexpr std::uintmax_t IO_THREAD_READ_MAX_BYTES = 256 * 1024;

}  // namespace detail

}  // namespace quorvel::web
