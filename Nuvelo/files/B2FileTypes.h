#pragma once

// Every type that B2Client's file operations take or return.

#include "Nuvelo/files/B2Download.h"
#include "Nuvelo/files/B2FileVersion.h"
#include "Nuvelo/files/B2LargeFile.h"
#include "Nuvelo/files/B2LargeUpload.h"
#include "Nuvelo/files/B2Stream.h"
