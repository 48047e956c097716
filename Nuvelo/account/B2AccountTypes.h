#pragma once

// Every type the account operations of B2Client take or return.

#include "Nuvelo/account/B2ApplicationKey.h"
#include "Nuvelo/account/B2Bucket.h"
#include "Nuvelo/account/B2BucketUpdate.h"
#include "Nuvelo/files/B2Stream.h"
