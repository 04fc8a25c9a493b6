#pragma once
// Packet objects: the second road into the capture analysis.
