// The decoding of downloaded result objects: an Arrow IPC stream holding the
// schema and exactly one record batch, or a bare RecordBatch message once
// the pool has learned the schema. Batches are arrow_batch, schemas
// arrow_schema.
#pragma once

#include "download/cloud_fetch.h"

extern const cf_object_codec cf_arrow_codec;
