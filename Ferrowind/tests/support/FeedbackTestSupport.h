#pragma once

#include "ReviewClient.h"

#include <QString>

#include <functional>

// Answers every request with `next` (or keeps the answer back while `holdAnswer` is set) and keeps what it was
// asked.
class FakeReviewTransport final : public ReviewTransport {
public:
    ReviewResponse next;
    QList<ReviewRequest> requests;
    bool holdAnswer = false;
    std::function<void(const ReviewResponse&)> held;

    void send(const ReviewRequest& request, std::function<void(const ReviewResponse&)> done) override
    {
        requests.append(request);
        if (holdAnswer)
            held = std::move(done);
        else
            done(next);
    }
};

inline ReviewResponse reviewAnswer(int status, const QByteArray& body)
{
    ReviewResponse r;
    r.answered = true;
    r.status = status;
    r.body = body;
    return r;
}
