// Tenue d'une référence d'interface COM : la rend (Release) une fois, en sortant de portée.
// Le code du programme ne rend jamais une interface du pilote à la main.
#ifndef VORMEL_TENUE_HPP
#define VORMEL_TENUE_HPP

template <class I>
class Tenue {
public:
    Tenue() = default;
    explicit Tenue(I* p) : p_(p) {}
    ~Tenue() { rendre(); }
    Tenue(const Tenue&) = delete;
    Tenue& operator=(const Tenue&) = delete;
    Tenue(Tenue&& autre) noexcept : p_(autre.lacher()) {}
    Tenue& operator=(Tenue&&) = delete;

    I* get() const { return p_; }
    I* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

    // Pour les appels qui rendent l'interface par un pointeur de sortie (l'ancienne est rendue).
    I** sortie() {
        rendre();
        return &p_;
    }
    void** sortieVide() { return reinterpret_cast<void**>(sortie()); }

    // Cède la référence à l'appelant.
    I* lacher() {
        I* p = p_;
        p_ = nullptr;
        return p;
    }
    void rendre() {
        if (p_) p_->Release();
        p_ = nullptr;
    }

private:
    I* p_ = nullptr;
};

#endif
