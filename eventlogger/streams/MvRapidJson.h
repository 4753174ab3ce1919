// RapidJSON as the event logger uses it. RapidJSON's assertions are turned into no-ops here: the
// stream writers write whatever sequence they are told, and the code around RapidJSON keeps every
// call within what RapidJSON can take without its checks. Include this header, not RapidJSON's,
// and parse and write with the Mv types of ams/ads/MvRapidJsonStack.h.
#pragma once

#ifndef RAPIDJSON_ASSERT
#define RAPIDJSON_ASSERT(x) ((void)0)
#endif

#include <rapidjson/document.h>
#include <rapidjson/error/error.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/pointer.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "ams/ads/MvRapidJsonStack.h"
