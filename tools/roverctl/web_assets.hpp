// The page's files, built into roverctl: it serves nothing from the disk and
// needs nothing from the network.
#pragma once

#include <cstddef>

namespace ctl {

struct WebAsset {
    const char* path;  // as the page asks for it
    const char* type;  // its Content-Type
    const unsigned char* data;
    size_t size;
    const unsigned char* gzip_data;  // the same, gzip-encoded
    size_t gzip_size;
};

extern const WebAsset web_assets[];
extern const size_t web_asset_count;

}  // namespace ctl
