#pragma once
// An interface pointer released at the end of its scope.

namespace vossik {

template <class T>
class Ref {
public:
    Ref() = default;
    ~Ref()
    {
        if (m_p)
            m_p->Release();
    }
    Ref(Ref const&) = delete;
    Ref& operator=(Ref const&) = delete;
    T** operator&() { return &m_p; }
    T* operator->() const { return m_p; }
    T* get() const { return m_p; }

private:
    T* m_p = nullptr;
};

} // namespace vossik
