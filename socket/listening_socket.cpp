// The listening socket only forwards: the owner accepts or refuses.
#include "socket/listening_socket.h"

CListeningSocket::CListeningSocket(CSocketOwner* pOwner) : m_pOwner(pOwner) {}

CListeningSocket::~CListeningSocket() = default;

void CListeningSocket::OnAccept(int)
{
    if (m_pOwner)
        m_pOwner->OnSocketAccept();
}
