// L'espace de montage privé, le tmpfs, et le petit serveur FUSE (le protocole du noyau, lu et
// écrit sur /dev/fuse : juste ce qu'un programme qui ouvre, relit la fin et ajoute des lignes
// demande).
#include "soutien/montage.hpp"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace soutien {

// Runs `corps` in a thread of its own and waits for it, so the caller keeps its own view of the
// mounts. Returns an empty string once `corps` has run, otherwise the reason it did not. An
// exception leaving `corps` would end the process, as it would leave a thread.
std::string espacePrive(const std::function<void()>& corps) {
    if (::geteuid() != 0) return "il faut être root pour monter un système de fichiers";
    std::string raison;
    std::thread fil([&] {
        // CLONE_NEWNS sépare aussi les attributs de fichiers du fil (CLONE_FS) : seul ce fil,
        // et ce qu'il lance, changent d'espace.
        if (::unshare(CLONE_NEWNS) != 0) {
            raison = std::string("unshare(CLONE_NEWNS) refusé : ") + std::strerror(errno);
            return;
        }
        // A new namespace starts as a copy whose mounts may still be shared with the first one.
        // Without this recursive change to private, what `corps` mounts could appear in the whole
        // system.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            raison = std::string("propagation privée refusée : ") + std::strerror(errno);
            return;
        }
        corps();
    });
    // The thread writes `raison` and uses `corps` by reference, so it has to be finished before
    // the return.
    fil.join();
    return raison;
}

std::string monterTmpfs(const std::filesystem::path& dossier, size_t octets) {
    const std::string options = "size=" + std::to_string(octets) + ",mode=0755";
    // The size option caps the file system, so writing beyond it fails with ENOSPC. The mount is
    // made in the namespace of the calling thread, hence the use inside espacePrive to keep it
    // private.
    if (::mount("vormel-essai", dossier.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
        return std::string("tmpfs impossible à monter : ") + std::strerror(errno);
    return {};
}

namespace {
// The whole file system is two nodes: the root directory and one file in it.
constexpr uint64_t racine = FUSE_ROOT_ID, fichier = 2;

fuse_attr attributs(uint64_t noeud, size_t taille) {
    fuse_attr a{};
    a.ino = noeud;
    a.mode = noeud == racine ? (S_IFDIR | 0755) : (S_IFREG | 0644);
    a.nlink = noeud == racine ? 2 : 1;
    a.size = noeud == racine ? 0 : taille;
    // Counted in units of 512 bytes, rounded up: a size of 513 gives 2 blocks.
    a.blocks = (a.size + 511) / 512;
    a.blksize = 4096;
    a.uid = ::geteuid();
    a.gid = ::getegid();
    return a;
}
}  // namespace

// Opens the device, mounts, creates the pipe, then starts the thread, which needs both
// descriptors. A failed step leaves its reason in echec_ and returns, and the destructor undoes
// what was done. Since mounts belong to a namespace, the object must be destroyed in the one where
// it was built.
SystemeMuet::SystemeMuet(const std::filesystem::path& dossier, const std::string& nom) : dossier_(dossier), nom_(nom) {
    fuse_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuse_ < 0) {
        echec_ = std::string("/dev/fuse impossible à ouvrir : ") + std::strerror(errno);
        return;
    }
    // The kernel finds the connection through the descriptor number given here. rootmode is read
    // as octal: 40000 is the type bits of a directory.
    const std::string options = "fd=" + std::to_string(fuse_) + ",rootmode=40000,user_id=" + std::to_string(::geteuid()) +
                                ",group_id=" + std::to_string(::getegid());
    if (::mount("vormel-muet", dossier.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        echec_ = std::string("FUSE impossible à monter : ") + std::strerror(errno);
        return;
    }
    // Set right after the mount, so that the destructor unmounts even if the pipe then fails.
    monte_ = true;
    if (::pipe2(reveil_, O_CLOEXEC) != 0) {
        echec_ = "pipe";
        return;
    }
    fil_ = std::thread([this] { servir(); });
    // Le noyau se présente (FUSE_INIT) juste après le montage ; jusque-là tout appel attend.
    const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits at most 10 seconds for repondre() to have handled FUSE_INIT on the other thread.
    while (!initialise_.load() && std::chrono::steady_clock::now() < limite)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!initialise_.load()) echec_ = "le noyau ne s'est pas présenté (FUSE_INIT)";
}

SystemeMuet::~SystemeMuet() {
    // The flag comes before the wake-up: servir() sleeps in poll without a time limit, and must
    // see the flag when the byte wakes it. Without that byte, join could wait forever.
    fin_.store(true);
    reveiller();
    if (fil_.joinable()) fil_.join();
    // Fermer la connexion fait échouer tout appel encore en attente ; puis on démonte.
    if (fuse_ >= 0) ::close(fuse_);
    // The lazy unmount detaches the folder at once, even if a file in it is still open.
    if (monte_) ::umount2(dossier_.c_str(), MNT_DETACH);
    for (int fd : reveil_)
        if (fd >= 0) ::close(fd);
}

void SystemeMuet::reveiller() {
    if (reveil_[1] >= 0) {
        const char c = 0;
        [[maybe_unused]] const ssize_t r = ::write(reveil_[1], &c, 1);
    }
}

std::string SystemeMuet::contenu() {
    std::lock_guard<std::mutex> garde(verrou_);
    return contenu_;
}

int SystemeMuet::ecritures() {
    std::lock_guard<std::mutex> garde(verrou_);
    return ecritures_;
}

void SystemeMuet::servir() {
    // Room for one write of 128 KiB, the max_write announced in FUSE_INIT, plus its headers. The
    // kernel refuses a read into a buffer too small for a request, so the two values must change
    // together.
    std::vector<char> tampon(FUSE_MIN_READ_BUFFER + 128 * 1024);
    while (!fin_.load()) {
        pollfd attente[2] = {{reveil_[0], POLLIN, 0}, {fuse_, POLLIN, 0}};
        // Muet : on ne regarde plus /dev/fuse ; les demandes y restent sans réponse.
        if (::poll(attente, muet_.load() ? 1 : 2, -1) < 0 && errno != EINTR) return;
        // Empties the pipe of up to 16 pending wake-ups, then goes back to the top so that fin_
        // and muet_ are read again before any request is served.
        if (attente[0].revents) {
            char c[16];
            [[maybe_unused]] const ssize_t r = ::read(reveil_[0], c, sizeof c);
            continue;
        }
        // muet_ is read again because it may have changed during the poll. After an interrupted
        // poll both revents are still 0, so this line also leads back to the loop.
        if (muet_.load() || !(attente[1].revents & POLLIN)) continue;
        const ssize_t n = ::read(fuse_, tampon.data(), tampon.size());
        // ENOENT means the request was withdrawn before it could be read; the connection itself
        // goes on.
        if (n < 0 && (errno == EINTR || errno == ENOENT || errno == EAGAIN)) continue;
        if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) return;  // connexion finie
        repondre(tampon.data(), static_cast<size_t>(n));
    }
}

void SystemeMuet::repondre(const void* demande, size_t taille) {
    fuse_in_header e{};
    std::memcpy(&e, demande, sizeof e);
    const char* charge = static_cast<const char*>(demande) + sizeof e;
    const size_t octets = taille - sizeof e;
    // The reply goes out in a single write, since the device takes one write as one whole message.
    // `unique` ties it to its request, and the protocol wants the error negated: ENOENT goes out
    // as -ENOENT.
    auto envoyer = [&](int erreur, const void* corps, size_t n) {
        fuse_out_header s{};
        s.len = static_cast<uint32_t>(sizeof s + n);
        s.error = -erreur;
        s.unique = e.unique;
        std::vector<char> r(sizeof s + n);
        std::memcpy(r.data(), &s, sizeof s);
        if (n > 0) std::memcpy(r.data() + sizeof s, corps, n);
        [[maybe_unused]] const ssize_t k = ::write(fuse_, r.data(), r.size());
    };
    // The lock is released on return, so it is not held while the reply is written.
    auto taille_ = [&] {
        std::lock_guard<std::mutex> garde(verrou_);
        return contenu_.size();
    };
    switch (e.opcode) {
    case FUSE_INIT: {
        fuse_init_in in{};
        // Copies no more than was received: a kernel with a shorter structure leaves the remaining
        // fields at zero.
        std::memcpy(&in, charge, std::min(octets, sizeof in));
        fuse_init_out out{};
        out.major = FUSE_KERNEL_VERSION;
        out.minor = std::min<uint32_t>(in.minor, FUSE_KERNEL_MINOR_VERSION);
        out.max_readahead = in.max_readahead;
        out.max_background = 16;
        out.congestion_threshold = 12;
        out.max_write = 128 * 1024;
        out.time_gran = 1;
        // Before minor version 23 the reply to INIT is shorter, and the kernel checks the length
        // it receives.
        envoyer(0, &out, out.minor < 23 ? FUSE_COMPAT_22_INIT_OUT_SIZE : sizeof out);
        initialise_.store(true);
        return;
    }
    case FUSE_LOOKUP: {
        if (e.nodeid != racine || std::string(charge) != nom_) return envoyer(ENOENT, nullptr, 0);
        // The validity times stay at zero, so the kernel does not rely on old attributes and asks
        // for the size again as the file grows.
        fuse_entry_out out{};
        out.nodeid = fichier;
        out.attr = attributs(fichier, taille_());
        return envoyer(0, &out, sizeof out);
    }
    case FUSE_GETATTR:
    // A request to change attributes gets the same answer as a query and alters nothing in
    // contenu_.
    case FUSE_SETATTR: {
        fuse_attr_out out{};
        out.attr = attributs(e.nodeid, taille_());
        return envoyer(0, &out, sizeof out);
    }
    case FUSE_OPEN: {
        fuse_open_out out{};
        out.fh = 1;
        return envoyer(0, &out, sizeof out);
    }
    case FUSE_READ: {
        fuse_read_in in{};
        std::memcpy(&in, charge, std::min(octets, sizeof in));
        std::string morceau;
        {
            std::lock_guard<std::mutex> garde(verrou_);
            // substr throws when the offset is beyond the end, hence the test. The empty reply
            // that results is how a reader learns of the end of the file.
            if (in.offset < contenu_.size()) morceau = contenu_.substr(in.offset, in.size);
        }
        return envoyer(0, morceau.data(), morceau.size());
    }
    case FUSE_WRITE: {
        fuse_write_in in{};
        std::memcpy(&in, charge, std::min(octets, sizeof in));
        const char* donnees = charge + sizeof in;
        {
            std::lock_guard<std::mutex> garde(verrou_);
            // A write beyond the end fills the gap with zeros: 5 bytes at offset 15 in a content
            // of 10 bring it to 20, with bytes 10 to 14 at zero. A write inside the content leaves
            // the size alone.
            if (contenu_.size() < in.offset + in.size) contenu_.resize(in.offset + in.size, '\0');
            std::memcpy(contenu_.data() + in.offset, donnees, in.size);
            // Counts requests from the kernel, which may cut one large write of the program into
            // several.
            ++ecritures_;
        }
        fuse_write_out out{};
        out.size = in.size;
        return envoyer(0, &out, sizeof out);
    }
    case FUSE_FLUSH:
    case FUSE_RELEASE:
    case FUSE_FSYNC:
    case FUSE_ACCESS:
        return envoyer(0, nullptr, 0);
    case FUSE_STATFS: {
        fuse_statfs_out out{};
        out.st.bsize = out.st.frsize = 4096;
        out.st.namelen = 255;
        return envoyer(0, &out, sizeof out);
    }
    case FUSE_FORGET:
    case FUSE_BATCH_FORGET:
    case FUSE_INTERRUPT:
        return;  // sans réponse, par le protocole
    default:
        return envoyer(ENOSYS, nullptr, 0);  // fallocate, attributs étendus… : « pas ici »
    }
}

}  // namespace soutien
