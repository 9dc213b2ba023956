// The water a channel element of a routing description holds, for balances of routed water.
#pragma once

#include "routing/routingdesc.h"

namespace testutil {

// Water held by channel element `e` (mm per step in the unit of its input): what its registers still hold
// for later sub-intervals and the contents of the mean channel's and the flood plain's linear storage of
// every sub-channel (a storage releasing out = (1 - c) x + c out' holds c / (1 - c) out). Exact while the
// delays of the element do not change, so that the registers displace no water.
inline double ChannelElementStorage(const routingclass& d, int e, int nsub) {
  const WqTable& w = d.Element(e).table;
  const double* h = d.Register(0, d.ElementColumn(e));
  const int bk = w.BlockLength();
  const double cm = w.params.storageMean, cf = w.params.storageFlood;
  double s = 0;
  for (int P = 1; P <= w.SubchannelCount(); ++P) {
    for (int k = (P - 1) * bk + nsub + 1; k <= w.fill_position[P]; ++k) s += h[k];
    for (int m = 1; m <= nsub; ++m)
      s += cm / (1 - cm) * (w.Qaus[P][m] - w.QausFlood[P][m]) + cf / (1 - cf) * w.QausFlood[P][m];
  }
  return s / nsub;
}

}  // namespace testutil
