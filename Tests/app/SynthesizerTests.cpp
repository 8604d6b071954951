// The offline engines behind Synthesizer: voice list, audio that scales with
// the text and the speed, and a sink that stops synthesis early.
#include "speech/EspeakEngine.hpp"
#include "speech/Resampler.hpp"
#include "speech/Synthesizer.hpp"

#include <espeak-ng/speak_lib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace kestrune::test {
namespace {

using app::Synthesizer;

class SynthesizerTest : public ::testing::Test {
 protected:
  // One synthesizer serves the whole suite: the owning pointer from make is released into the
  // static pointer, and TearDownTestSuite deletes it.
  static void SetUpTestSuite() {
    auto made = Synthesizer::make();
    ASSERT_TRUE(made) << made.reason();
    synthesizer_ = made->release();
  }
  static void TearDownTestSuite() { delete synthesizer_; }

  /// Every sample the voice makes for `text`; fails the test on a failure.
  static std::vector<std::int16_t> speak(const std::string& text, const std::string& voice, double speed = 1.0,
                                         int rate = Synthesizer::sampleRate) {
    std::vector<std::int16_t> all;
    // The sink always returns true, so synthesis runs to the end; rate defaults to
    // Synthesizer::sampleRate.
    const auto spoken = synthesizer_->synthesize(text, voice, speed, rate, [&](std::span<const std::int16_t> s) {
      all.insert(all.end(), s.begin(), s.end());
      return true;
    });
    EXPECT_TRUE(spoken) << spoken.reason();
    return all;
  }

  static int peak(const std::vector<std::int16_t>& samples) {
    int most = 0;
    // Widened to int before abs, so a sample of -32768 gives 32768 instead of overflowing int16.
    for (std::int16_t s : samples) most = std::max(most, std::abs(static_cast<int>(s)));
    return most;
  }

  static Synthesizer* synthesizer_;
};

Synthesizer* SynthesizerTest::synthesizer_ = nullptr;

/// The code points [begin, end) of UTF-8 `text`.
std::string codePoints(const std::string& text, std::size_t begin, std::size_t end) {
  std::string out;
  std::size_t point = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // point grows at every byte that is not a continuation byte, except the first, so all bytes of
    // one character share an index; [0, 4) of "Café naïve" is "Café", both bytes of its last
    // letter included.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && i > 0) ++point;
    if (point >= begin && point < end) out += text[i];
  }
  return out;
}

/// The words a voice tells while it speaks `text`, each as the text it
/// stands for and the sample it begins at, and the samples made in all.
struct MarkedWords {
  // words and at run in parallel, one entry per mark; made counts every sample delivered.
  std::vector<std::string> words;
  std::vector<std::uint64_t> at;
  std::uint64_t made = 0;
};

MarkedWords markWords(app::Synthesizer& synthesizer, const std::string& text, const std::string& voice, double speed) {
  MarkedWords marked;
  const auto spoken = synthesizer.synthesizeMarkingWords(
      text, voice, speed, Synthesizer::sampleRate,
      [&](std::span<const std::int16_t> s) {
        marked.made += s.size();
        return true;
      },
      [&](const app::WordMark& w) {
        // The mark's begin and end are used as code point indices into the original text, so each
        // word is recovered as written.
        marked.words.push_back(codePoints(text, w.begin, w.end));
        marked.at.push_back(w.sample);
      });
  EXPECT_TRUE(spoken) << spoken.reason();
  return marked;
}

TEST_F(SynthesizerTest, EspeakTellsEachWordByCharacterAndWhereItsAudioBegins) {
  const std::string text = "Café naïve. Über größe word!";
  for (const double speed : {1.0, 2.0}) {
    SCOPED_TRACE(speed);
    // At both speeds each word is told once, in order, with its accents intact, and the start
    // samples never go backwards.
    const auto [words, at, made] = markWords(*synthesizer_, text, "espeak:gmw/en-US", speed);
    EXPECT_EQ(words, (std::vector<std::string>{"Café", "naïve", "Über", "größe", "word"}));
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
    ASSERT_FALSE(at.empty());
    EXPECT_LT(at.back(), made) << "the last word begins within the audio, at this speed";
    // The third word opens the second sentence, so it must start past the first quarter of the
    // audio.
    EXPECT_GT(at[2], made / 4) << "the second sentence's words come after the first's audio";
  }
}

TEST_F(SynthesizerTest, ListsBothEnginesSortedWithAUsEnglishDefault) {
  const auto& voices = synthesizer_->voices();
  EXPECT_TRUE(std::is_sorted(voices.begin(), voices.end(),
                             [](const app::Voice& a, const app::Voice& b) { return a.id < b.id; }));
  for (const auto& voice : voices) {
    SCOPED_TRACE(voice.id);
    // Every voice's id carries its engine's prefix, and only the two engines may appear.
    const std::string prefix = voice.provider == "flite" ? "flite:" : "espeak:";
    EXPECT_TRUE(voice.provider == "flite" || voice.provider == "espeak-ng");
    EXPECT_TRUE(voice.id.starts_with(prefix));
    EXPECT_FALSE(voice.name.empty());
    EXPECT_FALSE(voice.language.empty());
  }
  ASSERT_NE(synthesizer_->find("flite:slt"), nullptr);
  ASSERT_NE(synthesizer_->find("espeak:gmw/en-US"), nullptr);
  // espeak-ng's own tags come out in BCP 47 form, as the EspeakLanguageTags test below checks for
  // more tags.
  EXPECT_EQ(synthesizer_->find("espeak:gmw/en-US")->language, "en-US");
  EXPECT_NE(synthesizer_->find("espeak:roa/an"), nullptr) << "voices of other languages are listed too";
  EXPECT_EQ(synthesizer_->find("flite:nobody"), nullptr);
  EXPECT_EQ(synthesizer_->defaultVoice(), "flite:slt");
}

TEST_F(SynthesizerTest, EveryEngineMakesAudibleSpeechOfPlausibleLength) {
  const std::string shortText = "Hello there, how are you?";
  const std::string longText = shortText + " " + shortText + " " + shortText + " " + shortText;
  for (const std::string voice : {"flite:slt", "flite:kal16", "flite:rms", "espeak:gmw/en-US"}) {
    SCOPED_TRACE(voice);
    const auto once = speak(shortText, voice);
    // The short question must last between half a second and five seconds at the default rate,
    // with a peak above 1000.
    const double seconds = static_cast<double>(once.size()) / Synthesizer::sampleRate;
    EXPECT_GT(seconds, 0.5);
    EXPECT_LT(seconds, 5.0);
    EXPECT_GT(peak(once), 1000) << "speech, not silence";
    // Four copies of the text must take between three and five times as long as one.
    const double ratio = static_cast<double>(speak(longText, voice).size()) / static_cast<double>(once.size());
    EXPECT_GT(ratio, 3.0);
    EXPECT_LT(ratio, 5.0);
  }
}

TEST_F(SynthesizerTest, SpeaksAtTheRateAskedForAndAtTheVoicesOwnAsItIsMade) {
  const std::string text = "The quick brown fox jumps over the lazy dog. It was not amused.";
  struct Case {
    std::string voice;
    int ownRate;
    int otherRate;
  };
  // flite's voice makes 16000 samples a second and espeak-ng's 22050; each is also asked for the
  // other's rate.
  for (const Case& c : {Case{"flite:slt", 16000, 22050}, Case{"espeak:gmw/en-US", 22050, 16000}}) {
    SCOPED_TRACE(c.voice);
    ASSERT_NE(synthesizer_->find(c.voice), nullptr);
    EXPECT_EQ(synthesizer_->find(c.voice)->sampleRate, c.ownRate);
    const auto own = speak(text, c.voice, 1.0, c.ownRate);
    const auto other = speak(text, c.voice, 1.0, c.otherRate);
    // The same speech, as long in seconds at either rate.
    const double ownSeconds = static_cast<double>(own.size()) / c.ownRate;
    // The lengths in seconds must agree within 1 %, so a change of rate resamples instead of
    // speeding the voice up or slowing it down.
    EXPECT_NEAR(static_cast<double>(other.size()) / c.otherRate, ownSeconds, 0.01 * ownSeconds);
    EXPECT_GT(peak(other), 1000);
  }
}

TEST_F(SynthesizerTest, SpeedChangesTheLengthNotTheLoudness) {
  const std::string text = "The quick brown fox jumps over the lazy dog. It was not amused.";
  struct Case {
    double speed;
    double minimumRatio, maximumRatio;  // of the length at normal speed
  };
  for (const std::string voice : {"flite:slt", "espeak:gmw/en-US"}) {
    const auto normal = speak(text, voice);
    // Speed 2.0 must give 0.4 to 0.6 of the normal length, 0.5 gives 1.7 to 2.3, 4.0 gives 0.2 to
    // 0.3 and 0.25 gives 3.5 to 4.5, the peak staying above 1000 each time.
    for (const Case& c : {Case{2.0, 0.4, 0.6}, Case{0.5, 1.7, 2.3}, Case{4.0, 0.2, 0.3}, Case{0.25, 3.5, 4.5}}) {
      SCOPED_TRACE(voice + " at speed " + std::to_string(c.speed));
      const auto changed = speak(text, voice, c.speed);
      const double ratio = static_cast<double>(changed.size()) / static_cast<double>(normal.size());
      EXPECT_GT(ratio, c.minimumRatio);
      EXPECT_LT(ratio, c.maximumRatio);
      EXPECT_GT(peak(changed), 1000);
    }
  }
}

TEST_F(SynthesizerTest, ASinkThatStopsEndsSynthesisWithinASentence) {
  std::string text;
  for (int i = 0; i < 30; ++i) text += "This sentence is one of many in a long text. ";
  for (const std::string voice : {"flite:slt", "espeak:gmw/en-US"}) {
    for (double speed : {1.0, 2.0}) {
      SCOPED_TRACE(voice + " at speed " + std::to_string(speed));
      const auto oneSentence = speak("This sentence is one of many in a long text.", voice, speed);
      std::size_t delivered = 0;
      bool calledAfterStop = false;
      bool stop = false;
      // This overload takes no rate argument; the sink returns false once more than 1000 samples
      // have come.
      const auto spoken = synthesizer_->synthesize(text, voice, speed, [&](std::span<const std::int16_t> s) {
        // Set if any call arrives after the sink has already refused.
        calledAfterStop = calledAfterStop || stop;
        delivered += s.size();
        stop = delivered > 1000;
        return !stop;
      });
      EXPECT_TRUE(spoken);
      EXPECT_FALSE(calledAfterStop);
      // The total delivered must not exceed one sentence's worth of samples at the same speed, so
      // the stop is noticed within the first sentence.
      EXPECT_LT(delivered, oneSentence.size() + 1);
    }
  }
}

TEST_F(SynthesizerTest, RefusesUnknownVoicesAndSpeedsOutOfRange) {
  struct Case {
    std::string voice;
    double speed;
    std::string why;
  };
  // Speeds 0.2 and 4.5 are refused here while 0.25 and 4.0 are spoken in the speed test above, and
  // NaN is refused as well.
  for (const Case& c : {Case{"espeak:nope/xx", 1.0, "unknown espeak voice"}, Case{"flite:x", 1.0, "unknown flite voice"},
                        Case{"slt", 1.0, "no engine prefix"}, Case{"flite:slt", 0.2, "too slow"},
                        Case{"flite:slt", 4.5, "too fast"}, Case{"flite:slt", std::nan(""), "not a number"}}) {
    SCOPED_TRACE(c.why);
    bool called = false;
    const auto spoken = synthesizer_->synthesize("Hello.", c.voice, c.speed, [&](std::span<const std::int16_t>) {
      called = true;
      return true;
    });
    EXPECT_FALSE(spoken);
    // A refused request must never reach the sink.
    EXPECT_FALSE(called);
  }
}

TEST_F(SynthesizerTest, BlankTextMakesNoAudioAndNoFailure) {
  for (const std::string text : {"", "   \n\t "}) {
    SCOPED_TRACE("[" + text + "]");
    // speak also expects success, so blank text must give an empty result, not a failure.
    EXPECT_TRUE(speak(text, "flite:slt").empty());
    EXPECT_TRUE(speak(text, "espeak:gmw/en-US").empty());
  }
}

/// espeak-ng's own phonemes for `text` in its US English voice.
std::string espeakPhonemes(const std::string& text) {
  // Sets the US English voice on espeak-ng directly, outside the synthesizer.
  EXPECT_EQ(espeak_SetVoiceByName("gmw/en-US"), EE_OK);
  std::string out;
  const void* at = text.c_str();
  // Each call reads one clause and moves the pointer on; the loop ends when the library sets the
  // pointer to null at the end of the text.
  while (at != nullptr) {
    const char* clause = espeak_TextToPhonemes(&at, espeakCHARS_UTF8, 0);
    if (clause != nullptr) out += std::string(clause) + " ";
  }
  return out;
}

TEST_F(SynthesizerTest, EspeakSaysWhatACarefulReaderWould) {
  // The engine's phonemes for what the front end gives it, against its
  // phonemes for the words a careful reader would say.
  struct Case {
    std::string input;
    std::string words;
    std::string why;
  };
  // Phonemes, not spellings, are compared, so a front-end text like "the 8th" matches "the eighth"
  // when espeak-ng says them alike.
  const Case cases[] = {
      {"Henry VIII came.", "Henry the eighth came.", "a regnal number"},
      {"Chapter IV begins.", "Chapter four begins.", "a chapter's numeral"},
      {"Take e.g. this one.", "Take for example this one.", "a Latin abbreviation"},
      {"It was 1811.", "It was eighteen eleven.", "a year"},
      {"It costs £5.", "It costs five pounds.", "a currency"},
      {"See p. 12 now.", "See page twelve now.", "a page"},
      {"Read https://www.debian.org/doc/ now.", "Read a link to debian dot org now.", "an address"},
      {"A **bold** _claim_ [12] here.", "A bold claim here.", "markup and a citation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::string given;
    // Every piece prepare makes for this voice is joined with spaces before it is turned into
    // phonemes.
    for (const auto& piece : synthesizer_->prepare(c.input, "espeak:gmw/en-US")) given += piece.spoken.text + " ";
    EXPECT_EQ(espeakPhonemes(given), espeakPhonemes(c.words)) << given;
  }
}

TEST_F(SynthesizerTest, FliteTellsItsWordsInTheSourceText) {
  const std::string text = "Dr. Smith paid £5 for the café. Then he left.";
  const auto [words, at, made] = markWords(*synthesizer_, text, "flite:slt", 1.0);
  // The marks lead back to the source, so "Dr." and "£5" come back as written, not as the words
  // flite said, and "café" keeps its accent.
  EXPECT_EQ(words, (std::vector<std::string>{"Dr.", "Smith", "paid", "£5", "for", "the", "café", "Then", "he", "left"}));
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
  ASSERT_EQ(at.size(), words.size());
  EXPECT_LT(at.back(), made);
  // The eighth mark, "Then", opens the second sentence and must start past half of the audio.
  EXPECT_GT(at[7], made / 2) << "the second sentence's words come after the first's audio";
}

/// The silences of at least `seconds` between the first and the last sound
/// of `samples`, in seconds each.
std::vector<double> silences(const std::vector<std::int16_t>& samples, double seconds) {
  constexpr int quiet = 328;  // 1 % of full scale
  std::vector<double> found;
  std::size_t run = 0;
  bool heard = false;
  // Quiet samples extend the current run; a loud one ends it and records it only if sound came
  // before and the run is long enough, so silence before the first sound or after the last is
  // never counted.
  for (std::int16_t s : samples) {
    if (std::abs(static_cast<int>(s)) <= quiet) {
      ++run;
      continue;
    }
    if (heard && static_cast<double>(run) / Synthesizer::sampleRate >= seconds) {
      found.push_back(static_cast<double>(run) / Synthesizer::sampleRate);
    }
    heard = true;
    run = 0;
  }
  return found;
}

TEST_F(SynthesizerTest, EveryVoicePausesAtSentenceEndsAndLongerAtParagraphs) {
  const std::string sentences = "The first sentence is here. The second one follows it. A third one ends it.";
  const std::string paragraphs = "The first paragraph is here.\n\nThe second paragraph follows it.";
  for (const std::string voice : {"flite:slt", "flite:awb", "espeak:gmw/en-US", "espeak:gmw/en"}) {
    SCOPED_TRACE(voice);
    // Three sentences must give exactly two pauses of at least 0.2 s, one at each inner sentence
    // end.
    EXPECT_EQ(silences(speak(sentences, voice), 0.2).size(), 2u) << "one pause at each of two sentence ends";
    const auto paragraphPause = silences(speak(paragraphs, voice), 0.2);
    ASSERT_EQ(paragraphPause.size(), 1u);
    // The one pause between paragraphs must last at least 0.55 s.
    EXPECT_GE(paragraphPause[0], 0.55);
  }
}

TEST(Resampler, KeepsDurationAndPitch) {
  // One second of a 440 Hz tone at flite's rate.
  std::vector<std::int16_t> tone(16000);
  for (std::size_t i = 0; i < tone.size(); ++i) {
    tone[i] = static_cast<std::int16_t>(10000 * std::sin(2 * M_PI * 440 * static_cast<double>(i) / 16000));
  }
  const auto out = app::resample(tone, 16000, Synthesizer::sampleRate);
  // Resampled to Synthesizer::sampleRate, one second must stay one second, within 20 samples.
  EXPECT_NEAR(static_cast<double>(out.size()), Synthesizer::sampleRate, 20);
  int crossings = 0;
  for (std::size_t i = 1; i < out.size(); ++i) crossings += (out[i - 1] < 0) != (out[i] < 0);
  // A 440 Hz tone crosses zero twice a cycle, so one second has about 880 crossings; a pitch shift
  // would move that count.
  EXPECT_NEAR(crossings, 2 * 440, 4) << "the same tone, not a shifted one";
  EXPECT_TRUE(app::resample({}, 16000, 22050).empty());
}

TEST(EspeakLanguageTags, BecomeBcp47) {
  struct Case {
    std::string in, want;
  };
  // A two-letter region is upper-cased and a four-letter script title-cased, while a numeric
  // region, a private-use part after "x-", and a tag with no region keep their case.
  for (const Case& c : {Case{"en-us", "en-US"}, Case{"en-gb-x-rp", "en-GB-x-rp"}, Case{"en-029", "en-029"},
                        Case{"cmn", "cmn"}, Case{"sr-latn", "sr-Latn"}, Case{"vi-vn-x-central", "vi-VN-x-central"}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(app::bcp47FromEspeak(c.in), c.want);
  }
}

}  // namespace
}  // namespace kestrune::test
