// Fetches one file over HTTP into a directory.
#pragma once
