// Names the public interface offers next to the ones it has always had,
// for front ends where the original name collides with a C library
// function (see orvelsubscription.h).

#include <orvel-subscription/orvelsubscription.h>

namespace OrvelSubscription {

ProductStatus removeEntitlement(const std::string& serial)
{
    return OrvelSubscription::remove(serial);
}

} // namespace OrvelSubscription
