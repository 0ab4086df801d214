/*
 * Stores objects per bucket in memory and answers S3-style PUT, GET, DELETE and list requests,
 * with XML for listings and errors. Tests steer it in two ways: refusal rules, checked in the PUT
 * route before anything is stored, and the base class's faults, of which the download route takes
 * the trickle and half-body kinds. Routes and accessors share buckets, rules and the refusal count
 * under mu_.
 */
#include "s3_fake.h"

namespace kb::fakes {
namespace {

// Works in one pass over the input, so the ampersands it inserts are not escaped again: "a<b&c"
// becomes "a&lt;b&amp;c".
std::string XmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void ErrorXml(httplib::Response& res, int status, const std::string& code, const std::string& message) {
  res.status = status;
  res.set_content("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>" + code + "</Code><Message>" +
                      XmlEscape(message) + "</Message></Error>",
                  "application/xml");
}

}  // namespace

S3Fake::S3Fake() {
  // Objects: /<bucket>/<key>.
  srv_.Put(R"(/([^/]+)/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lk(mu_);
    const std::string key = req.matches[2];
    for (auto& r : refusals_) {
      // A count of 0 is a spent rule and a negative one never runs out. With times 2, two matching
      // uploads get 403 and the third is stored, unless a later rule matches it.
      if (r.times != 0 && r.match(key)) {
        if (r.times > 0) --r.times;
        ++refused_;
        ErrorXml(res, 403, "AccessDenied", "refused by the test: " + key);
        return;
      }
    }
    buckets_[req.matches[1]][key] = req.body;
    res.set_header("ETag", "\"fake\"");
    res.status = 200;
  });
  srv_.Get(R"(/([^/]+)/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lk(mu_);
    auto& objects = buckets_[req.matches[1]];
    auto it = objects.find(req.matches[2]);
    if (it == objects.end()) return ErrorXml(res, 404, "NoSuchKey", "The specified key does not exist.");
    // Looked up after the object is found, so a 404 uses up no fault. If both kinds are armed, the
    // trickle goes first and the other waits for the next download.
    if (TakeFault(req, Fault::Trickle)) return ServeTrickle(res, it->second);
    if (TakeFault(req, Fault::CloseMidBody)) return ServeHalf(res, it->second);
    res.set_content(it->second, "application/octet-stream");
  });
  srv_.Delete(R"(/([^/]+)/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lk(mu_);
    // The answer is 204 even if the key did not exist, so repeating a delete succeeds.
    buckets_[req.matches[1]].erase(req.matches[2]);
    res.status = 204;
  });
  // ListObjectsV2 of a bucket, every key in one page.
  srv_.Get(R"(/([^/]+)/?)", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lk(mu_);
    const std::string prefix = req.get_param_value("prefix");
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult><Name>" + XmlEscape(req.matches[1]) +
                      "</Name><Prefix>" + XmlEscape(prefix) + "</Prefix><IsTruncated>false</IsTruncated>";
    for (const auto& [key, data] : buckets_[req.matches[1]]) {
      if (!key.starts_with(prefix)) continue;
      xml += "<Contents><Key>" + XmlEscape(key) + "</Key><Size>" + std::to_string(data.size()) + "</Size></Contents>";
    }
    res.set_content(xml + "</ListBucketResult>", "application/xml");
  });
  Start();
}

S3Fake::~S3Fake() { Stop(); }

// The predicate is later called with mu_ held, so it must not call this fake's accessors, which
// would lock the same mutex again.
void S3Fake::RefuseUpload(std::function<bool(const std::string& key)> match, int times) {
  std::lock_guard lk(mu_);
  refusals_.push_back({std::move(match), times});
}

int S3Fake::Refused() {
  std::lock_guard lk(mu_);
  return refused_;
}

std::map<std::string, std::string> S3Fake::Objects(const std::string& bucket) {
  std::lock_guard lk(mu_);
  return buckets_[bucket];
}

std::string S3Fake::InternalErrorBody() const {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>InternalError</Code>"
         "<Message>We encountered an internal error. Please try again.</Message></Error>";
}

}  // namespace kb::fakes
